/*
 * Shows hct 0.35, T1 6 and T2 15 in an edit field, updated when the panel emits s_focusout.
 */
#include "gfr_panel.h"

#include <QString>

GFRPanel::GFRPanel(kelAlgorithm* algorithm, QWidget* parent)
    : kelAlgorithmPanel(algorithm, parent), hct(0.35f), T1(6), T2(15), edit(new kelFormatEdit(this))
{
    edit->scanf("hct:%f;\nT1:%d;T2:%d", &hct, &T1, &T2);
    addPanel(QString("Argument"), edit);
    connect(this, SIGNAL(s_focusout()), this, SLOT(Update()));
}

void GFRPanel::Update() { edit->Update(); }
