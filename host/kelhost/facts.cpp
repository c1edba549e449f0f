// The facts of every algorithm: one table, read by describe, list, the
// answer checks and the README.
#include "facts.h"

#include <stdexcept>

#include "kelVariable.h"

namespace kelhost {

namespace {

using namespace kelType;

// A field of a prompt, before its kinds are read from the format.
struct FieldDoc {
    // Must equal the label parsed from the format at the same position, or Prompt() throws.
    std::string label;
    // Either empty or one value for each kind of the field. Empty means that the default is not
    // fixed, and dependsOn then says where it comes from.
    std::vector<double> defaults;
    std::string dependsOn;
    std::string meaning;
};

// For a field whose default is known beforehand. The values are kept as double, so 0.325f is
// stored as the float nearest to 0.325, widened.
FieldDoc Fixed(std::string label, std::vector<double> defaults, std::string meaning)
{
    return {std::move(label), std::move(defaults), "", std::move(meaning)};
}

// For a field whose default the run computes from its inputs. The text takes the default's place
// in DefaultText(), so it should read well after "default: ".
FieldDoc Depends(std::string label, std::string dependsOn, std::string meaning)
{
    return {std::move(label), {}, std::move(dependsOn), std::move(meaning)};
}

// The kinds come from the format itself, so a field cannot claim a type the
// prompt does not ask; a doc that does not match the format is a slip here.
PromptFacts Prompt(std::string algorithm, std::string format, const std::vector<FieldDoc>& docs)
{
    const std::vector<kelPromptField> parsed = kelParseFormat(format);
    // Docs and parsed fields are paired by position, so their numbers must agree before the loop
    // indexes both. A mismatch surfaces as a logic_error at the first use of Catalogue().
    if (parsed.size() != docs.size()) throw std::logic_error("prompt facts: " + format + ": fields differ");
    // The format is moved away here, so the errors below name the field's label instead.
    PromptFacts prompt{std::move(algorithm), std::move(format), {}};
    for (size_t i = 0; i < docs.size(); ++i) {
        const FieldDoc& doc = docs[i];
        if (parsed[i].label != doc.label) throw std::logic_error("prompt facts: " + doc.label + ": label differs");
        // PixelSize:%f,%f,%f has three kinds and would need three defaults or none. FactsJson()
        // reads kinds and defaults by the same index and depends on this.
        if (!doc.defaults.empty() && doc.defaults.size() != parsed[i].kinds.size())
            throw std::logic_error("prompt facts: " + doc.label + ": defaults differ");
        FieldFacts field;
        field.label = doc.label;
        field.kinds.assign(parsed[i].kinds.begin(), parsed[i].kinds.end());
        field.defaults = doc.defaults;
        field.dependsOn = doc.dependsOn;
        field.meaning = doc.meaning;
        prompt.fields.push_back(field);
    }
    return prompt;
}

// Describes a prompt with a single field of open length. The format is not parsed or checked here,
// and kinds stays empty, because the number of values is known only once the run asks.
PromptFacts ListPrompt(std::string algorithm, std::string format, const FieldDoc& doc)
{
    FieldFacts field;
    field.label = doc.label;
    field.list = true;
    field.defaults = doc.defaults;
    field.dependsOn = doc.dependsOn;
    field.meaning = doc.meaning;
    return {std::move(algorithm), std::move(format), {field}};
}

// The two prompts of TimePointArr, also asked inside every run that runs it nested.
std::vector<PromptFacts> TimePointPrompts()
{
    // The order is the order asked. The asker stays TimePointArr wherever these prompts are
    // reused, which lets the output tell a nested prompt from an algorithm's own.
    return {
        Prompt("TimePointArr", "PingSaoNum:%d\nInterval:%f",
               {Fixed("PingSaoNum", {1},
                      "the number of plain scans before the time origin: series PingSaoNum is the origin, it and "
                      "every series before it get time 0; 0 or more"),
                Fixed("Interval", {3.0f}, "seconds between two consecutive series that carry the same time")}),
        ListPrompt("TimePointArr", "Time:",
                   Depends("Time", "the times computed from the series' acquisition times, one per series",
                           "the time of each series in seconds, as pushed; the answer replaces the whole list "
                           "and may change its length")),
    };
}

// The two GFR algorithms ask the same format with the same defaults. `window` changes only the
// wording: T1 and T2 are two single samples for GFRCalculator (false) and the ends of a range for
// RegGFRCalculator (true).
PromptFacts GFRPrompt(const std::string& algorithm, bool window)
{
    // The format parses into five fields, PixelSize, TimeInterval, T1, T2 and HCT, and the docs
    // must follow in that order. T1 and T2 are separate fields, although they share a line, so
    // each is answered by its own label.
    return Prompt(
        algorithm, "PixelSize:%f,%f,%f\nTimeInterval:%f\nT1:%d;T2:%d\nHCT:%f",
        {Depends("PixelSize", "the X, Y, Z spacing of the first series' image",
                 "the voxel size; the kidney curve is multiplied by the voxel volume"),
         Fixed("TimeInterval", {3.0f}, "asked and not used"),
         Fixed("T1", {6},
               std::string(window ? "the first sample of the window" : "the first sample") +
                   ", counted from 0; it must lie in 0 to the last sample"),
         Fixed("T2", {15},
               std::string(window ? "the last sample of the window" : "the second sample") +
                   ", counted from 0; past the last sample or negative it is the last sample"),
         Fixed("HCT", {0.325f}, "the haematocrit fraction; GFR = (1 - HCT) x Ki / 1000 x 60")});
}

// Appends an algorithm's own prompt after those of the nested run, which are asked first. Both
// arguments are taken by value, so the caller's temporaries can be moved along.
std::vector<PromptFacts> Then(std::vector<PromptFacts> first, PromptFacts next)
{
    first.push_back(std::move(next));
    return first;
}

// These constants are built during static initialisation, and Build() copies them. Calling
// Catalogue() from a static initialiser in another source file could therefore read them before
// they exist.
const InputFacts kSeriesSet{SSET, "the series set: one 3-D image per time point, in time order"};
const InputFacts kBlood{DARR, "the blood curve A, one value per series"};
const InputFacts kKidneyCurve{DARR, "the kidney curve B, as many values as A"};
const InputFacts kImage{CUBE, "the image"};
const InputFacts kMask{CUBE, "the mask: voxels above 0 are inside"};

// The folder of the example study, relative to where the command is run. In("blood.txt") gives
// "out/demo/blood.txt".
const char kStudy[] = "out/demo/";
std::string In(const char* file) { return kStudy + std::string(file); }

// Gives a braced list a definite type, so that literals and the strings from In() can be mixed in
// one example.
std::vector<std::string> Args(std::initializer_list<std::string> args) { return args; }

// Inputs are matched by order, and both curves use --array: the blood curve has to come before the
// kidney curve, or A and B would change places. The "@" makes the option read its numbers from a
// file.
const std::vector<std::string> kCurveArgs = {"--sset", In("manifest.csv"), "--array", "@" + In("blood.txt"),
                                             "--array", "@" + In("kidney.txt")};
// Works on a copy of `args`, so the shared kCurveArgs stays as it is for the next entry.
std::vector<std::string> With(std::vector<std::string> args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
    return args;
}

// One per-voxel map: the series set in, the cube "Peak" out.
enum class Shows { Registration, Nothing };
// `value` completes the sentence "each voxel holds ...", so it starts in lower case. It has no
// full stop, because DescribeText() adds one after each description.
AlgorithmFacts Map(const char* name, const std::string& value, Shows shows)
{
    AlgorithmFacts facts{name, "Renomod", "Kidney", "A map of the voxels' time curves: each voxel holds " + value,
                         {kSeriesSet}, false, {},
                         {{"Peak", CUBE,
                           "the map, with the first series' region and spacing, origin 0 and the identity direction"}},
                         {}, Args({"--sset", In("manifest.csv"), "--out", "out/maps"})};
    // Only the maps that end with a message box list it; the others keep an empty list, and
    // describe then prints no line about it.
    if (shows == Shows::Registration) facts.messages = {"Registration Done"};
    return facts;
}

// The order of the entries is the order of the rows in the Markdown table. The members of an entry
// are given by position: name, plug-in, category, description, inputs, whether the input repeats,
// prompts, results, messages, example. Inputs, prompts and results are printed as "in order", so
// their order is part of the facts.
std::vector<AlgorithmFacts> Build()
{
    std::vector<AlgorithmFacts> all;

    // The example answers T1 and T2 and so replaces the defaults 6 and 15; the prompts it leaves
    // out keep their defaults.
    all.push_back({"GFRCalculator", "Renomod", "Kidney",
                   "The glomerular filtration rate from a blood curve and a kidney curve: the Patlak uptake model "
                   "solved exactly at the samples T1 and T2 (the curves less their first sample), with the "
                   "distribution volume",
                   {kSeriesSet, kBlood, kKidneyCurve}, false,
                   Then(TimePointPrompts(), GFRPrompt("GFRCalculator", false)),
                   {{"GFR", DNUM, "the filtration rate, mL/min"}, {"Vol", DNUM, "the distribution volume"}},
                   {}, With(kCurveArgs, {"--answer", "T1=4", "--answer", "T2=18"})});
    all.push_back({"RegGFRCalculator", "Renomod", "Kidney",
                   "The glomerular filtration rate from a blood curve and a kidney curve: the Patlak uptake model "
                   "fitted by least squares over the samples T1 to T2 (the curves less their first sample)",
                   {kSeriesSet, kBlood, kKidneyCurve}, false,
                   Then(TimePointPrompts(), GFRPrompt("RegGFRCalculator", true)),
                   {{"GFR", DNUM, "the filtration rate, mL/min"}},
                   {}, With(kCurveArgs, {"--answer", "T1=4", "--answer", "T2=18"})});
    // The two shared prompts are this algorithm's own here, so they are used without Then() and
    // show no asker in the table.
    all.push_back({"TimePointArr", "Renomod", "Kidney",
                   "The time of every series in seconds from the time origin, built from the series' acquisition "
                   "times; series that carry the same time are spaced by Interval",
                   {kSeriesSet}, false, TimePointPrompts(),
                   {{"Ret", DARR, "one time in seconds per series"}},
                   {}, Args({"--sset", In("manifest.csv"), "--answer", "PingSaoNum=1", "--answer", "Interval=3"})});
    // The organ curve is written out here instead of reusing kKidneyCurve, since the condition
    // differs: A may be longer than B but not shorter.
    all.push_back({"DrawSpecialCurve", "Renomod", "Kidney",
                   "The Patlak plot points of a blood curve A and an organ curve B: x = (integral of A) / A, "
                   "y = B / A (A = 0 counts as 0.1)",
                   {kSeriesSet, kBlood, {DARR, "the organ curve B; A needs a value for every value of B"}}, false,
                   TimePointPrompts(),
                   {{"Spe", DMAT, "row 0 the x values, row 1 the y values, one per sample of B"}},
                   {}, kCurveArgs});
    // As described, Radius 1 averages three samples and turns 3, 6, 9 into 4, 6, 8: the first is
    // (3 + 3 + 6) / 3, the last (6 + 9 + 9) / 3. The example's Radius 2 averages five.
    all.push_back({"CurveSmooth", "Renomod", "Kidney",
                   "The moving average of a curve over 2 x Radius + 1 samples, the end samples standing in where "
                   "the window sticks out",
                   {{DARR, "the curve"}}, false,
                   {Prompt("CurveSmooth", "Radius:%d",
                           {Fixed("Radius", {1}, "half the window; 0 copies the curve")})},
                   {{"Smed", DARR, "the smoothed curve, as many values as the input"}},
                   {}, Args({"--array", "@" + In("kidney.txt"), "--answer", "Radius=2"})});
    // As described, 2, 5, 4 gives 0, 3, -1; the leading 0 keeps the result as long as the input.
    all.push_back({"CurveDiff", "Renomod", "Kidney", "The first differences of a curve, led by 0",
                   {{DARR, "the curve"}}, false, {},
                   {{"Smed", DARR, "0, then each value less the one before it"}},
                   {}, Args({"--array", "@" + In("kidney.txt")})});
    // The mask has a text of its own, since kMask does not say that the mask must contain the
    // image's region.
    all.push_back({"YAxisDensityCurve", "Renomod", "Kidney",
                   "For each Y plane of an image, the mean voxel value where the mask is above 0 (0 for a plane "
                   "without mask voxels)",
                   {kImage, {CUBE, "the mask: voxels above 0 are inside; it must contain the image's region"}}, false,
                   {}, {{"arr", DARR, "one mean per Y plane"}},
                   {}, Args({"--cube", In("frame_010.nii"), "--cube", In("kidney.nii")})});
    // Added to the four maps whose voxels hold or contain a position. SumImage and VarPlot hold no
    // position and go without it.
    const std::string positions = " (positions count series from 0, not seconds)";
    all.push_back(Map("PeakImage", "the position of the first maximum of its curve" + positions, Shows::Registration));
    all.push_back(Map("HalfPeakImage",
                      "the position of the sample before the first crossing of two thirds of the maximum" + positions,
                      Shows::Registration));
    all.push_back(Map("DiffImage", "the position of the steepest rise of its curve after 3-point smoothing" + positions,
                      Shows::Registration));
    all.push_back(Map("SumImage", "the sum of its curve up to and including the first maximum", Shows::Registration));
    all.push_back(Map("PeakMulTimeImage", "the position of the first maximum times the maximum" + positions,
                      Shows::Registration));
    // Label 0 is one of the clusters, not the background, which is -200. With the cosine distance
    // the curves 1, 2, 3 and 2, 4, 6 count as equal.
    all.push_back({"KMeansImage", "Renomod", "Kidney",
                   "Sorts the mask's voxels into three clusters by their time curves (k-means with the cosine "
                   "distance, so curves that differ by a factor count as equal)",
                   {kSeriesSet, kMask}, false, {},
                   {{"ret", CUBE,
                     "the labels: 0, 200 or 400 by cluster inside the mask, -200 outside; the mask's region, "
                     "spacing and direction, origin 0"}},
                   {}, Args({"--sset", In("manifest.csv"), "--cube", In("kidney.nii"), "--out", "out/maps"})});
    // Both masks are given with --cube, so only their order tells them apart: the whole kidney
    // first, then the cortex.
    all.push_back({"GFRPlot", "Renomod", "Kidney",
                   "A GFR value for every time point, from the time-density curves of the whole kidney and the "
                   "renal cortex (TDCalculator and AvgTDCalculator, with fixed constants)",
                   {kSeriesSet,
                    {CUBE, "the mask of the whole kidney"},
                    {CUBE, "the mask of the renal cortex"}},
                   false, TimePointPrompts(),
                   {{"GARR", DARR, "one GFR value per series; the first is 0"}},
                   {}, Args({"--sset", In("manifest.csv"), "--cube", In("kidney.nii"), "--cube", In("cortex.nii")})});
    // As described, the curve 10, 40, 20 gives 40 / 20 = 2; the 10 lies before the maximum and
    // does not count.
    all.push_back(Map("VarPlot", "its first maximum divided by the smallest value at or after it", Shows::Nothing));
    all.push_back({"MaskHistogram", "Renomod", "Kidney",
                   "The histogram of an image's voxel values inside a mask, from the smallest to the largest value",
                   {kImage, kMask}, false, {},
                   {{"tre", DMAT, "row 0 the values, row 1 the number of masked voxels with each value"}},
                   {}, Args({"--cube", In("frame_010.nii"), "--cube", In("kidney.nii")})});
    // The classes meet without overlap: with thresholds 100 and 200, a masked voxel of 100 belongs
    // to ret2 and one of 200 to ret3.
    all.push_back({"OtsuMultiSeg", "Renomod", "Kidney",
                   "Two Otsu thresholds of the masked histogram, and the masked voxels split into three classes "
                   "by them",
                   {kImage, kMask}, false, {},
                   {{"tre", DARR, "the two thresholds"},
                    {"ret1", CUBE, "400 for the masked voxels below the first threshold, -400 elsewhere"},
                    {"ret2", CUBE, "400 for the masked voxels from the first threshold up to the second"},
                    {"ret3", CUBE, "400 for the masked voxels from the second threshold up"}},
                   {}, Args({"--cube", In("frame_010.nii"), "--cube", In("kidney.nii"), "--out", "out/maps"})});

    // Ends with an option that still lacks its file; each of the three entries below must add the
    // mask through With().
    const std::vector<std::string> curveOn = {"--sset", In("manifest.csv"), "--cube"};
    // Series whose region differs from the mask's are skipped, so the curve can have fewer values
    // than there are series, and a value's index need not be its series' index.
    all.push_back({"TDCalculator", "Densimod", "Kidney",
                   "The time-density curve: the sum of the masked voxels of every series",
                   {kSeriesSet, kMask}, false, {},
                   {{"TDC", DARR, "one value per series whose image region is the mask's; other series are left out"}},
                   {}, With(curveOn, {In("kidney.nii")})});
    all.push_back({"AvgTDCalculator", "Densimod", "Kidney",
                   "The time-density curve: the mean of the masked voxels of every series",
                   {kSeriesSet, kMask}, false, {},
                   {{"TDC", DARR,
                     "one value per series whose image region is the mask's (nan for an empty mask); other series "
                     "are left out"}},
                   {}, With(curveOn, {In("vessel.nii")})});
    all.push_back({"MaxTDCalculator", "Densimod", "Kidney",
                   "The time-density curve: the largest masked voxel of every series",
                   {kSeriesSet, kMask}, false, {},
                   {{"TDC", DARR,
                     "one value per series whose image region is the mask's (-1000000 for an empty mask); other "
                     "series are left out"}},
                   {}, With(curveOn, {In("cortex.nii")})});
    // The one entry whose input repeats: a single input line stands for any number of arrays, and
    // describe adds "(repeat the option for each)".
    all.push_back({"ArrayCombine", "Densimod", "Statistics",
                   "Stacks float arrays into one matrix, one row per array in input order",
                   {{DARR, "an array (any number of them, none included)"}}, true, {},
                   {{"data", DMAT, "one row per array, each as long as its array"}},
                   {}, Args({"--array", "@" + In("blood.txt"), "--array", "@" + In("kidney.txt")})});
    // 90 steps of 4 degrees make 360, so the last point is at 356 degrees and the first is not
    // repeated. With nothing to pass, the example is just the run command and the name.
    all.push_back({"CircleGen", "Densimod", "Statistics",
                   "90 points on a circle of radius 20, 4 degrees apart, starting at (0, 20)", {}, false, {},
                   {{"Cir", DMAT, "row 0 the x values, row 1 the y values"}}, {}, {}});
    return all;
}

// Compares with each label already kept, so the labels stay in the order first met, which a sorted
// set would lose.
void AddOnce(std::vector<std::string>& labels, const std::string& label)
{
    for (const std::string& l : labels)
        if (l == label) return;
    labels.push_back(label);
}

}  // namespace

// The table is built at the first call, once even when threads call together, and not changed
// afterwards, so pointers into it hold until the program ends. If Build() throws, the next call
// tries again.
const std::vector<AlgorithmFacts>& Catalogue()
{
    static const std::vector<AlgorithmFacts> all = Build();
    return all;
}

// Null when kelhost has no facts of the name, which is normal for algorithms from other plug-ins;
// callers must test for it. The comparison is exact, including case.
const AlgorithmFacts* FactsOf(const std::string& name)
{
    for (const AlgorithmFacts& facts : Catalogue())
        if (facts.name == name) return &facts;
    return nullptr;
}

// Takes a plain int, so a value outside the known types still gets a name and not a null pointer.
// The names also appear in the JSON, so scripts may depend on them.
const char* TypeName(int type)
{
    switch (type) {
    case CUBE: return "CUBE";
    case SSET: return "SSET";
    case DMAT: return "DMAT";
    case DARR: return "DARR";
    case DNUM: return "DNUM";
    default: return "UNKNOWN";
    }
}

// The command line has options for three kinds of input only. DMAT and DNUM occur in the catalogue
// as results and fall to "(none)".
const char* OptionFor(int type)
{
    switch (type) {
    case SSET: return "--sset";
    case CUBE: return "--cube";
    case DARR: return "--array";
    default: return "(none)";
    }
}

// The one source of the default's wording for the text, JSON and Markdown output. With fixed
// values dependsOn is not shown.
std::string DefaultText(const FieldFacts& field)
{
    return field.defaults.empty() ? field.dependsOn : ValuesText(field.kinds, field.defaults);
}

// Gathers the fields of that label from all prompts, nested ones included; empty when there is
// none. The pointers aim into `facts`, which must outlive them, so it should not be a temporary.
std::vector<const FieldFacts*> FieldsLabelled(const AlgorithmFacts& facts, const std::string& label)
{
    std::vector<const FieldFacts*> fields;
    for (const PromptFacts& prompt : facts.prompts)
        for (const FieldFacts& field : prompt.fields)
            if (field.label == label) fields.push_back(&field);
    return fields;
}

// Lists each label once, in the order asked. GFRCalculator gives PingSaoNum, Interval, Time,
// PixelSize, TimeInterval, T1, T2, HCT.
std::vector<std::string> Labels(const AlgorithmFacts& facts)
{
    std::vector<std::string> labels;
    for (const PromptFacts& prompt : facts.prompts)
        for (const FieldFacts& field : prompt.fields) AddOnce(labels, field.label);
    return labels;
}

// Finds who asks a prompt by its whole format text, so "Time:" leads to TimePointArr even in a
// nested run. The match is exact, and a format the facts do not hold gives an empty name.
std::string AskerOf(const AlgorithmFacts& facts, const std::string& format)
{
    for (const PromptFacts& prompt : facts.prompts)
        if (prompt.format == format) return prompt.algorithm;
    return "";
}

kelPromptField AsPromptField(const FieldFacts& field)
{
    kelPromptField f;
    f.label = field.label;
    f.list = field.list;
    f.kinds.assign(field.kinds.begin(), field.kinds.end());
    // A field without fixed defaults gets a zero for each kind, so that values and kinds have the
    // same length: PixelSize becomes 0, 0, 0. These zeros only fill the places and are not the
    // run's defaults.
    f.values = field.defaults.empty() ? std::vector<double>(field.kinds.size(), 0.0) : field.defaults;
    // A list has no kinds of its own, so it gets one 'f' for each value. This must follow the line
    // that sets the values, whose number it uses.
    if (f.list) f.kinds.assign(f.values.size(), 'f');
    return f;
}

std::string ExampleCommand(const AlgorithmFacts& facts)
{
    std::string command = "build/bin/kelhost run " + facts.name;
    // Arguments with white space, quotes or a dollar sign are put in single quotes, so that a
    // shell passes them on unchanged; plain ones stay bare. CurveDiff gives "build/bin/kelhost run
    // CurveDiff --array @out/demo/kidney.txt".
    for (const std::string& arg : facts.example)
        command += " " + (arg.find_first_of(" \t'\"$") == std::string::npos ? arg : "'" + arg + "'");
    return command;
}

}  // namespace kelhost
