// A plug-in that kelhost holds no facts of: one algorithm, "Probe", that asks
// a prompt, shows a message box, posts an error on request, and pushes a
// number and a cube turned a quarter about Z.
#include <QMessageBox>

#include "kelAlgorithm.h"
#include "kelPlugin.h"
#include "kelUtil.h"

namespace {

class Probe : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override { return inputs.empty(); }
    const char* GetName() override { return "Probe"; }
    const char* GetCategory() override { return "Test"; }
    std::string GetDescription() override { return "Asks a level and pushes it times the gain."; }
    void Run() override
    {
        int Level = 2;
        float Gain = 1.5f;
        kelUtil::scanf("Level:%d;Gain:%f", &Level, &Gain);
        QMessageBox::information(nullptr, "Probe", "Probe shown");
        if (Level < 0) {
            PostError("Level must not be negative");
            return;
        }
        kelVariable v = kelVariable::New(kelType::DNUM, "Level");
        (*v.GetData<kelNumber>(0))() = static_cast<float>(Level) * Gain;
        GetStack()->Push(v);

        kelImage::Pointer image = kelImage::New();
        kelImage::RegionType region;
        region.SetSize({{2, 1, 1}});
        image->SetRegions(region);
        kelImage::DirectionType turned;
        turned.Fill(0.0);
        turned[0][1] = -1.0;
        turned[1][0] = 1.0;
        turned[2][2] = 1.0;
        image->SetDirection(turned);
        image->Allocate();
        image->FillBuffer(static_cast<short>(Level));
        kelVariable cube = kelVariable::New(kelType::CUBE, "Shape");
        cube.GetData<kelCube>(0)->SetObj(image);
        GetStack()->Push(cube);
    }
};

}  // namespace

KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 1; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int index) { return index == 0 ? new Probe : nullptr; }
