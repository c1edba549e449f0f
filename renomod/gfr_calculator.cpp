// GFRCalculator and RegGFRCalculator.
#include "algorithms.h"
#include "run_support.h"

void GFRCalculator::Run() { PostNotAvailable(this); }
void RegGFRCalculator::Run() { PostNotAvailable(this); }
QFrame* GFRCalculator::CreatePanel(QWidget* parent) { return kelAlgorithm::CreatePanel(parent); }
