// Plug-in entry, names, categories, descriptions, input checks and icons.
#include <initializer_list>

#include <QIcon>
#include <QString>

#include "algorithms.h"
#include "kelPlugin.h"

namespace {

// Connects the algorithm classes to the host: the two exported functions let it count them and
// create one by index, and the small methods below supply the texts, icons and input rules it can
// ask for. The input checks go through Matches, which compares type codes by position and looks at
// no data, so Run still has to deal with unusable contents. Subclasses without an entry of their
// own here use their base's, which is how all the algorithms end up in one category.
const char kKidney[] = "Kidney";
const char kGFRInputs[] = "Inputs should be <SSET> <DARR> <DARR>";
const char kHistogramText[] =
    "You should put the images you want to calculate historgram for on the left and mask on the right";

// Count first, then each entry's type code in order.
bool Matches(const std::vector<kelVariable>& inputs, std::initializer_list<int> types)
{
    // Equal sizes keep the index in the loop below within inputs; extra or absent entries are
    // refused before any type is read.
    if (inputs.size() != types.size()) return false;
    size_t i = 0;
    for (int type : types)
        if (inputs[i++].GetType() != type) return false;
    return true;
}

}  // namespace

// Has to equal the number of cases in GetAlgorithmByIndex, whose indexes run from 0 to 16. Adding
// a class means changing both.
KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 17; }

// Allocates a new object on each call and keeps no pointer to it, so releasing it is up to the
// receiving side. An index outside 0 to 16 gives null.
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int index)
{
    switch (index) {
    case 0: return new GFRCalculator;
    case 1: return new RegGFRCalculator;
    case 2: return new TimePointArr;
    case 3: return new DrawSpecial;
    case 4: return new CurveSmooth;
    case 5: return new CurveDiff;
    case 6: return new YAxisDensityCurve;
    case 7: return new PeakImage;
    case 8: return new HalfPeakImage;
    case 9: return new DiffImage;
    case 10: return new SumImage;
    case 11: return new PeakMulTimeImage;
    case 12: return new KMeansImage;
    case 13: return new GFRPlot;
    case 14: return new VarPlot;
    case 15: return new MaskHistogram;
    case 16: return new OtsuMultiSeg;
    default: return nullptr;
    }
}

using namespace kelType;

bool GFRCalculator::CheckInput(std::vector<kelVariable>& inputs)
{
    // Unlike the other checks here, a mismatch also posts a message, which RegGFRCalculator
    // inherits; the others just return false.
    if (Matches(inputs, {SSET, DARR, DARR})) return true;
    PostError(kGFRInputs);
    return false;
}
const char* GFRCalculator::GetName() { return "GFRCalculator"; }
const char* GFRCalculator::GetCategory() { return kKidney; }
// Each call allocates another icon, loaded from the Qt resource path, and no pointer to it is kept
// here.
QIcon* GFRCalculator::GetIcon() { return new QIcon(QString(":/ICON/GFR")); }

const char* RegGFRCalculator::GetName() { return "RegGFRCalculator"; }

bool TimePointArr::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {SSET}); }
const char* TimePointArr::GetName() { return "TimePointArr"; }
const char* TimePointArr::GetCategory() { return kKidney; }
QIcon* TimePointArr::GetIcon() { return new QIcon(QString(":/ICON/TimePoint")); }

bool DrawSpecial::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {SSET, DARR, DARR}); }
// The reported name differs from the class name, so searching for one does not find the other.
const char* DrawSpecial::GetName() { return "DrawSpecialCurve"; }
const char* DrawSpecial::GetCategory() { return kKidney; }

bool CurveSmooth::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {DARR}); }
const char* CurveSmooth::GetName() { return "CurveSmooth"; }
const char* CurveSmooth::GetCategory() { return kKidney; }
const char* CurveDiff::GetName() { return "CurveDiff"; }

// Image and mask share one type code, so swapped inputs pass as well. Run pops the image first,
// then the mask.
bool YAxisDensityCurve::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {CUBE, CUBE}); }
const char* YAxisDensityCurve::GetName() { return "YAxisDensityCurve"; }
const char* YAxisDensityCurve::GetCategory() { return kKidney; }
bool YAxisDensityCurve::IsCubeType(int, int type) { return type == CUBE; }

bool CubeTimeSequence::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {SSET}); }
// Also the check for HalfPeakImage, SumImage, PeakMulTimeImage and VarPlot, which derive from
// PeakImage; DiffImage uses the CubeTimeSequence one.
bool PeakImage::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {SSET}); }
const char* PeakImage::GetName() { return "PeakImage"; }
const char* PeakImage::GetCategory() { return kKidney; }
const char* HalfPeakImage::GetName() { return "HalfPeakImage"; }
const char* DiffImage::GetName() { return "DiffImage"; }
// Needed because DiffImage derives directly from CubeTimeSequence, which defines no category.
const char* DiffImage::GetCategory() { return kKidney; }
const char* SumImage::GetName() { return "SumImage"; }
const char* PeakMulTimeImage::GetName() { return "PeakMulTimeImage"; }
const char* VarPlot::GetName() { return "VarPlot"; }

// Order counts: a CUBE followed by an SSET is refused.
bool KMeansImage::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {SSET, CUBE}); }
const char* KMeansImage::GetName() { return "KMeansImage"; }
const char* KMeansImage::GetCategory() { return kKidney; }

// The check cannot tell the two cubes apart; the description is what names whole kidney and
// cortex.
bool GFRPlot::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {SSET, CUBE, CUBE}); }
const char* GFRPlot::GetName() { return "GFRPlot"; }
const char* GFRPlot::GetCategory() { return kKidney; }
std::string GFRPlot::GetDescription()
{
    return "You should choose a <b>sst</b> for all series, a <b>cube</b> for whole kidney and a <b>cube</b> for "
           "cortex.";
}

// Two cubes in either order pass, so the left and right placement is stated in the description
// alone.
bool MaskHistogram::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {CUBE, CUBE}); }
const char* MaskHistogram::GetName() { return "MaskHistogram"; }
const char* MaskHistogram::GetCategory() { return kKidney; }
std::string MaskHistogram::GetDescription() { return kHistogramText; }

bool OtsuMultiSeg::CheckInput(std::vector<kelVariable>& inputs) { return Matches(inputs, {CUBE, CUBE}); }
const char* OtsuMultiSeg::GetName() { return "OtsuMultiSeg"; }
const char* OtsuMultiSeg::GetCategory() { return kKidney; }
// Shares its text with MaskHistogram, so an edit to the constant changes both descriptions.
std::string OtsuMultiSeg::GetDescription() { return kHistogramText; }
