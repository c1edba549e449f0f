// Parameter panel base and the format-bound edit.
#pragma once

#include <QFrame>
#include <QString>
#include <vector>

class QFocusEvent;
class QHideEvent;
class QLineEdit;
class QTabWidget;
class kelAlgorithm;

class kelAlgorithmPanel : public QFrame {
    Q_OBJECT
public:
    kelAlgorithmPanel(kelAlgorithm* algorithm, QWidget* parent);
    ~kelAlgorithmPanel() override;

    void addPanel(QString title, QWidget* page);
    kelAlgorithm* algorithm() const { return owner; }
    QTabWidget* pages() const { return tabs; }

signals:
    void s_focusout();

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void OnFocusChanged(QWidget* old, QWidget* now);

    kelAlgorithm* owner;
    QTabWidget* tabs;
};

// One line edit per field of the bound format; Update() writes the edited
// values back, and text that does not parse leaves its value unchanged.
class kelFormatEdit : public QFrame {
public:
    explicit kelFormatEdit(QWidget* parent);
    ~kelFormatEdit() override;

    void scanf(const char* format, ...);
    void Update();

    struct Binding {
        QString label;
        std::vector<char> kinds;    // 'd' or 'f', one per value
        std::vector<void*> values;  // int* or float*
        QLineEdit* line;
    };
    const std::vector<Binding>& bindings() const { return fields; }

private:
    std::vector<Binding> fields;
};
