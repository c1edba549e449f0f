// The parameter panel of the GFR calculators: a view of its own haematocrit
// and sample indices (the runs ask theirs again in their prompt).
#pragma once

#include "kelPanel.h"

class GFRPanel : public kelAlgorithmPanel {
    Q_OBJECT
public:
    GFRPanel(kelAlgorithm* algorithm, QWidget* parent);

public slots:
    void Update();

public:
    float hct;
    int T1;
    int T2;
    kelFormatEdit* edit;  // a child widget: Qt destroys it with the panel
};
