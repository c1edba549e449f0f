/*
 * Builds small images, series sets and empty variables for tests, and gives each test a reset host
 * whose prompts are answered from a script. SetUp installs a handler that looks up each prompt
 * field in `answers` by label, so a test fills that map after SetUp and before the run that
 * prompts. A field without an entry keeps its defaults.
 */
#include "kelTestHost.h"

#include <QApplication>

#include <cstdlib>

// The font library keeps caches for the life of the process; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:MetaImage::ReadStream\n"; }

kelImage::Pointer kelTestImage(const std::vector<int>& size, const std::vector<short>& values,
                               const std::vector<double>& spacing)
{
    auto image = kelImage::New();
    kelImage::SizeType s;
    kelImage::SpacingType sp;
    for (unsigned d = 0; d < 3; ++d) {
        s[d] = static_cast<kelImage::SizeValueType>(size.at(d));
        sp[d] = spacing.at(d);
    }
    kelImage::RegionType region;
    region.SetSize(s);
    image->SetRegions(region);
    image->SetSpacing(sp);
    image->Allocate();
    short* buffer = image->GetBufferPointer();
    const size_t n = region.GetNumberOfPixels();
    // The empty test comes first because `% 0` is undefined; with values {5, 1, 2}, voxel 4 gets
    // values[1], which is 1.
    for (size_t i = 0; i < n; ++i) buffer[i] = values.empty() ? 0 : values[i % values.size()];
    return image;
}

kelVariable kelTestSeriesSet(const std::vector<kelImage::Pointer>& images, const std::vector<std::string>& times)
{
    kelSeriesSet set;
    // Fewer times than images throws from at(); surplus times are ignored.
    for (size_t i = 0; i < images.size(); ++i)
        set.push_back(kelHost::MakeSeries(images[i], kelTime(times.at(i).c_str())));
    return kelMakeSeriesSet(set);
}

std::vector<kelVariable> kelTestInputs(const std::string& kinds)
{
    std::vector<kelVariable> inputs;
    for (char k : kinds) {
        // Any letter other than S, A, C and M gives a number, not just N.
        const int type = k == 'S'   ? kelType::SSET
                         : k == 'A' ? kelType::DARR
                         : k == 'C' ? kelType::CUBE
                         : k == 'M' ? kelType::DMAT
                                    : kelType::DNUM;
        inputs.push_back(kelVariable::New(type, std::string(1, k)));
    }
    return inputs;
}

void kelEnsureApplication()
{
    if (QApplication::instance() != nullptr) return;
    // The final 0 keeps a platform already set in the environment; QApplication reads the variable
    // when constructed, so this must come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps referring to argc and argv, so they must outlive this call.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the whole test program
    kelHost::InstallMessageBoxRecorder();
}

void kelHostTest::SetUp()
{
    kelHost::Reset();
    answers.clear();
    kelHost::SetPromptHandler([this](kelPrompt& prompt) {
        for (kelPromptField& field : prompt.fields) {
            auto it = answers.find(field.label);
            if (it == answers.end()) continue;
            if (field.list) {
                // The answer sets the list's length, and `kinds` follows to keep one entry per
                // value.
                field.values = it->second;
                field.kinds.assign(field.values.size(), 'f');
            } else {
                // Stops at the shorter side: answer {7} to a three-value field changes only the
                // first.
                for (size_t k = 0; k < field.values.size() && k < it->second.size(); ++k)
                    field.values[k] = it->second[k];
            }
        }
    });
}

void kelHostTest::TearDown() { kelHost::Reset(); }

std::vector<std::string> kelHostTest::ErrorTexts() const
{
    std::vector<std::string> texts;
    for (const auto& e : kelHost::Errors()) texts.push_back(e.text);
    return texts;
}

bool kelHostTest::Start(kelAlgorithm* algorithm, std::vector<kelVariable> inputs, std::vector<kelVariable>& outputs)
{
    return kelAlgorithmRunner::GetInstance()->Start(algorithm, inputs, outputs);
}

std::vector<float> kelHostTest::Floats(kelVariable& v)
{
    // Null for another type or an invalid variable, so both look like an empty array.
    kelArray* a = v.TryData<kelArray>();
    return a ? (*a)() : std::vector<float>();
}
