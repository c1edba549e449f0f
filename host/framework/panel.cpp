/*
 * Builds a tabbed frame that signals when keyboard focus leaves it or it is hidden, and a form
 * that edits variables owned by its caller. The form's scanf turns a format and matching pointers
 * into one text row per parsed field, and Update later copies the text back through those
 * pointers. The variables must therefore outlive the last Update.
 */
#include <QApplication>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHideEvent>
#include <QLineEdit>
#include <QStringList>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdarg>

#include "kelHost.h"
#include "kelPanel.h"

namespace {

QString FloatText(float v) { return QString::fromStdString(kelFloatText(v)); }

}  // namespace

kelAlgorithmPanel::kelAlgorithmPanel(kelAlgorithm* algorithm, QWidget* parent)
    : QFrame(parent), owner(algorithm), tabs(new QTabWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs);
    setFocusPolicy(Qt::StrongFocus);
    // Focus may leave from a child edit rather than the frame itself.
    if (qApp) connect(qApp, &QApplication::focusChanged, this, &kelAlgorithmPanel::OnFocusChanged);
}

kelAlgorithmPanel::~kelAlgorithmPanel() {}

void kelAlgorithmPanel::addPanel(QString title, QWidget* page) { tabs->addTab(page, title); }

void kelAlgorithmPanel::focusOutEvent(QFocusEvent* event)
{
    QFrame::focusOutEvent(event);
    emit s_focusout();
}

void kelAlgorithmPanel::hideEvent(QHideEvent* event)
{
    QFrame::hideEvent(event);
    emit s_focusout();
}

void kelAlgorithmPanel::OnFocusChanged(QWidget* old, QWidget* now)
{
    // The frame itself is left out because focusOutEvent already reports its own loss of focus. A
    // move between two child edits keeps isInside true and emits nothing.
    const bool wasInside = old != nullptr && old != this && isAncestorOf(old);
    const bool isInside = now != nullptr && (now == this || isAncestorOf(now));
    if (wasInside && !isInside) emit s_focusout();
}

// scanf casts layout() to QFormLayout without a check, so the layout made here must keep that
// type.
kelFormatEdit::kelFormatEdit(QWidget* parent) : QFrame(parent) { new QFormLayout(this); }

kelFormatEdit::~kelFormatEdit() {}

void kelFormatEdit::scanf(const char* format, ...)
{
    const std::vector<kelPromptField> parsed = kelParseFormat(format ? format : "");
    auto* form = static_cast<QFormLayout*>(layout());
    va_list args;
    va_start(args, format);
    for (const kelPromptField& field : parsed) {
        Binding b;
        b.label = QString::fromStdString(field.label);
        b.kinds = field.kinds;
        // Takes one pointer per kind, in format order: int* for 'd', float* for the rest. A
        // missing or wrongly typed argument is undefined behaviour.
        for (char kind : field.kinds) b.values.push_back(kind == 'd' ? static_cast<void*>(va_arg(args, int*))
                                                                     : static_cast<void*>(va_arg(args, float*)));
        QStringList texts;
        for (size_t k = 0; k < b.kinds.size(); ++k)
            texts << (b.kinds[k] == 'd' ? QString::number(*static_cast<int*>(b.values[k]))
                                        : FloatText(*static_cast<float*>(b.values[k])));
        b.line = new QLineEdit(texts.join(QStringLiteral(",")), this);
        b.line->setObjectName(b.label);
        form->addRow(b.label + QStringLiteral(":"), b.line);
        fields.push_back(b);
    }
    va_end(args);
}

void kelFormatEdit::Update()
{
    for (const Binding& b : fields) {
        // The comma always separates values, so "1,5" in a row with one float gives two parts and
        // the row is skipped.
        const QStringList parts = b.line->text().split(QLatin1Char(','));
        if (parts.size() != static_cast<int>(b.kinds.size())) continue;
        // Values wait here until the whole row has parsed: with two ints, "4,x" changes neither. A
        // double holds any int or float exactly.
        std::vector<double> parsed;
        bool ok = true;
        for (int k = 0; k < parts.size() && ok; ++k) {
            const QString t = parts[k].trimmed();
            if (b.kinds[static_cast<size_t>(k)] == 'd') parsed.push_back(t.toInt(&ok));
            else {
                const float f = t.toFloat(&ok);
                parsed.push_back(f);
            }
        }
        if (!ok) continue;  // the bound values stay as they were
        for (size_t k = 0; k < b.kinds.size(); ++k) {
            if (b.kinds[k] == 'd') *static_cast<int*>(b.values[k]) = static_cast<int>(parsed[k]);
            else *static_cast<float*>(b.values[k]) = static_cast<float>(parsed[k]);
        }
    }
}
