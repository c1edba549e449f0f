// A plug-in that kelhost holds no facts of: one algorithm, "Probe", that asks
// a prompt, shows a message box, posts an error on request and pushes a number.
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
    }
};

}  // namespace

KEL_PLUGIN_EXPORT int GetAlgorithmNum() { return 1; }
KEL_PLUGIN_EXPORT kelAlgorithm* GetAlgorithmByIndex(int index) { return index == 0 ? new Probe : nullptr; }
