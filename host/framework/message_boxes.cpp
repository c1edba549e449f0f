// Message boxes shown by a run are recorded and accepted, so a run that shows
// one goes on without a user.
#include <QApplication>
#include <QEvent>
#include <QMessageBox>

#include "kelHost.h"

namespace {

class MessageBoxRecorder : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(watched)) {
                kelAlgorithm* running = kelHost::Running();
                kelHost::Messages().push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                                               running ? running->GetName() : ""});
                QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

namespace kelHost {

void InstallMessageBoxRecorder()
{
    static MessageBoxRecorder* recorder = nullptr;
    if (recorder != nullptr || qApp == nullptr) return;
    recorder = new MessageBoxRecorder(qApp);
    qApp->installEventFilter(recorder);
}

}  // namespace kelHost
