#include <QApplication>
#include <QEvent>
#include <QMessageBox>

#include "kelHost.h"

namespace {

// Records each message box as it is shown and accepts it, so that a run that
// shows one goes on without a user.
class MessageBoxRecorder : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(watched)) {
                kelHost::Messages().push_back({box->windowTitle().toStdString(), box->text().toStdString()});
                QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

namespace kelHost {

void Reset()
{
    kelAlgorithmStack::Shared()->Clear();
    SetPromptHandler(nullptr);
    Errors().clear();
    Messages().clear();
    Prompts().clear();
}

void InstallMessageBoxRecorder()
{
    static MessageBoxRecorder* recorder = nullptr;
    if (recorder != nullptr || qApp == nullptr) return;
    recorder = new MessageBoxRecorder(qApp);
    qApp->installEventFilter(recorder);
}

}  // namespace kelHost
