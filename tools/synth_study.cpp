// kel_synth_study: writes a synthetic dynamic kidney study (frames, manifest,
// masks) together with the GFR that the uptake model was generated with.
//
// The phantom is laid out in millimetres inside a fixed field of view, so that
// a finer grid makes the same anatomy with more voxels: an elliptic body, an
// aorta along z, and one kidney (an ellipsoid) whose outer shell is cortex.
// Blood enhancement A(t) is a gamma-variate bolus on a slow equilibrium curve.
// Kidney voxels follow base + vb*A + ki*I, I being the trapezoid integral of the
// sampled A over the sampled times, so the regression recovers ki up to noise
// and 16-bit rounding. Filtered tracer leaves the kidney after a transit time,
// which is where the uptake model stops holding: the regression window ends
// before that.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <itkImage.h>
#include <itkImageFileWriter.h>

namespace {

using Image = itk::Image<short, 3>;

// Field of view in mm; the grid divides it.
constexpr double kFov[3] = {256.0, 256.0, 160.0};

enum Label : unsigned char { kAir, kBody, kVessel, kMedulla, kCortex, kLabels };

struct Tissue {
    double base;  // unenhanced density
    double vb;    // blood fraction: share of A(t)
    double ki;    // uptake rate, 1/s
};
// Densities in HU; the kidney's filtration sits mostly in the cortex.
constexpr Tissue kTissue[kLabels] = {
    {-1000.0, 0.0, 0.0},  // air
    {45.0, 0.0, 0.0},     // body
    {40.0, 1.0, 0.0},     // vessel: the blood curve itself
    {30.0, 0.20, 0.003},  // medulla
    {35.0, 0.35, 0.009},  // cortex
};

constexpr double kArrival = 6.0;   // s after the origin
constexpr double kTransit = 60.0;  // s from filtration to outflow
constexpr float kHct = 0.325f;
constexpr int kRepeats = 2;  // dynamic series after the origin that record its time

// Blood enhancement over baseline, zero until the bolus arrives.
double BloodCurve(double t)
{
    const double tau = t - kArrival;
    if (tau <= 0.0) return 0.0;
    const double peak = 250.0, tp = 8.0, alpha = 3.0;
    const double bolus = peak * std::pow(tau / tp, alpha) * std::exp(alpha * (1.0 - tau / tp));
    const double equilibrium = 60.0 * (1.0 - std::exp(-tau / 12.0)) * std::exp(-tau / 300.0);
    return bolus + equilibrium;
}

// Integral of the continuous curve from 0 to t, for the outflow only.
double BloodIntegral(double t)
{
    if (t <= kArrival) return 0.0;
    const double h = 0.01;
    double s = 0.0, prev = 0.0;
    for (double x = kArrival + h; x < t + h / 2; x += h) {
        const double cur = BloodCurve(std::min(x, t));
        s += (prev + cur) * h / 2.0;
        prev = cur;
    }
    return s;
}

// Dynamic acquisition times in whole seconds: fast sampling over the bolus,
// slower later.
std::vector<int> DynamicTimes(int count)
{
    std::vector<int> t;
    int now = 0;
    for (int k = 0; k < count; ++k) {
        t.push_back(now);
        now += k < 11 ? 3 : k < 17 ? 5 : 10;
    }
    return t;
}

std::string Clock(int secondsFromOrigin)
{
    const int origin = 10 * 3600;
    const int s = origin + secondsFromOrigin;
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string Num(double v)
{
    char text[32];
    auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}
std::string Num(float v)
{
    char text[32];
    auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}
template <class T> std::string List(const std::vector<T>& values)
{
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + Num(values[i]);
    return s + "]";
}

Image::Pointer NewImage(const std::array<int, 3>& size, const std::array<float, 3>& spacing)
{
    auto image = Image::New();
    Image::RegionType region;
    for (unsigned d = 0; d < 3; ++d) region.SetSize(d, static_cast<itk::SizeValueType>(size[d]));
    image->SetRegions(region);
    Image::SpacingType sp;
    for (unsigned d = 0; d < 3; ++d) sp[d] = spacing[d];
    image->SetSpacing(sp);
    image->Allocate();
    return image;
}

void Write(Image::Pointer image, const std::string& file)
{
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    writer->SetFileName(file);
    writer->Update();
}

// The masked statistics as the time-density runs take them: a float sum
// rounded after every voxel, in X-fastest order.
struct Accumulator {
    float sum = 0.0f;
    int count = 0;
    void Add(short v)
    {
        sum += static_cast<float>(v);
        ++count;
    }
    float Mean() const { return static_cast<float>(static_cast<double>(sum) / count); }
};

// Least-squares v*B = Ki*I + Vol*A over samples t1..t2, with the curves made
// the way the GFR runs make them: baseline subtracted, trapezoid on whole-second
// steps.
struct Fit {
    double regression;
    double twoPoint;
};
Fit CheckGfr(std::vector<float> a, std::vector<float> b, const std::vector<float>& times, float v, int t1, int t2)
{
    const size_t n = a.size();
    const float a0 = a[0], b0 = b[0];
    for (size_t i = 0; i < n; ++i) {
        a[i] = static_cast<float>(static_cast<double>(a[i]) - a0);
        b[i] = static_cast<float>(static_cast<double>(b[i]) - b0);
    }
    std::vector<float> integral(n, 0.0f);
    double s = 0.0;
    for (size_t j = 1; j < n; ++j) {
        const int dt = static_cast<int>(times[j] - times[j - 1]);
        s = ((static_cast<double>(a[j]) + a[j - 1]) * dt) / 2.0 + s;
        integral[j] = static_cast<float>(s);
    }
    double s11 = 0, s22 = 0, s1y = 0, s2y = 0, s12 = 0;
    for (int k = t1; k <= t2; ++k) {
        const double x1 = a[k], x2 = integral[k], y = static_cast<double>(b[k]) * v;
        s11 += x1 * x1;
        s22 += x2 * x2;
        s1y += x1 * y;
        s2y += x2 * y;
        s12 += x1 * x2;
    }
    const double ki = (s11 * s2y - s12 * s1y) / (s11 * s22 - s12 * s12);
    const double A1 = a[t1], I1 = integral[t1], B1 = static_cast<double>(b[t1]) * v;
    const double A2 = a[t2], I2 = integral[t2], B2 = static_cast<double>(b[t2]) * v;
    const double ki2 = (B1 * A2 - A1 * B2) / (I1 * A2 - I2 * A1);
    const double scale = (1.0 - static_cast<double>(kHct)) / 1000.0 * 60.0;
    return {ki * scale, ki2 * scale};
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Writes a synthetic dynamic kidney study: frames, manifest.csv, vessel/kidney/cortex masks "
                 "and truth.json with the GFR the curves were generated with."};
    std::string dir;
    std::vector<int> sizeArg{64, 64, 16};
    int seriesCount = 20;
    double noise = 1.0;
    unsigned seed = 1;
    bool gz = false;
    app.add_option("folder", dir, "folder to write the study into (created if missing)")->required();
    app.add_option("--size", sizeArg, "voxels along X,Y,Z")->delimiter(',')->expected(3)->capture_default_str();
    app.add_option("--series", seriesCount, "number of series: one plain scan, then the dynamic ones")
        ->check(CLI::Range(8, 1000))
        ->capture_default_str();
    app.add_option("--noise", noise, "standard deviation of the Gaussian noise, HU")
        ->check(CLI::Range(0.0, 100.0))
        ->capture_default_str();
    app.add_option("--seed", seed, "seed of the noise")->capture_default_str();
    app.add_flag("--gz", gz, "write .nii.gz frames (smaller, slower to read) in place of .nii");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;  // help is not a failure; a bad command line is 2
    }

    std::array<int, 3> size{};
    std::array<float, 3> spacing{};
    for (int d = 0; d < 3; ++d) {
        size[d] = sizeArg[static_cast<size_t>(d)];
        if (size[d] < 4 || size[d] > 2048) {
            std::fprintf(stderr, "kel_synth_study: --size: each extent must lie in 4..2048\n");
            return 2;
        }
        spacing[d] = static_cast<float>(kFov[d] / size[d]);
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "kel_synth_study: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 2;
    }
    const std::string ext = gz ? ".nii.gz" : ".nii";

    // Tissue label of every voxel, X fastest.
    const size_t nx = static_cast<size_t>(size[0]), ny = static_cast<size_t>(size[1]), nz = static_cast<size_t>(size[2]);
    const size_t voxels = nx * ny * nz;
    std::vector<unsigned char> label(voxels, kAir);
    std::array<size_t, kLabels> counts{};
    for (size_t z = 0, i = 0; z < nz; ++z)
        for (size_t y = 0; y < ny; ++y)
            for (size_t x = 0; x < nx; ++x, ++i) {
                const double px = (x + 0.5) * spacing[0], py = (y + 0.5) * spacing[1], pz = (z + 0.5) * spacing[2];
                auto sq = [](double v) { return v * v; };
                const double bx = px - 0.50 * kFov[0], by = py - 0.50 * kFov[1];
                const double kx = px - 0.65 * kFov[0], ky = py - 0.55 * kFov[1], kz = pz - 0.50 * kFov[2];
                const double vx = px - 0.42 * kFov[0], vy = py - 0.55 * kFov[1];
                unsigned char l = kAir;
                if (sq(bx / (0.45 * kFov[0])) + sq(by / (0.35 * kFov[1])) <= 1.0) l = kBody;
                if (sq(vx) + sq(vy) <= sq(11.0)) l = kVessel;
                if (sq(kx / 30.0) + sq(ky / 25.0) + sq(kz / 55.0) <= 1.0)
                    l = sq(kx / 22.0) + sq(ky / 17.0) + sq(kz / 47.0) <= 1.0 ? kMedulla : kCortex;
                label[i] = l;
                ++counts[l];
            }
    if (counts[kVessel] == 0 || counts[kMedulla] == 0 || counts[kCortex] == 0) {
        std::fprintf(stderr, "kel_synth_study: --size: the grid is too coarse to hold the vessel, medulla and cortex\n");
        return 2;
    }

    // Masks.
    const struct {
        const char* name;
        bool (*in)(unsigned char);
    } masks[] = {
        {"vessel", [](unsigned char l) { return l == kVessel; }},
        {"kidney", [](unsigned char l) { return l == kMedulla || l == kCortex; }},
        {"cortex", [](unsigned char l) { return l == kCortex; }},
    };
    for (const auto& m : masks) {
        auto image = NewImage(size, spacing);
        short* p = image->GetBufferPointer();
        for (size_t i = 0; i < voxels; ++i) p[i] = m.in(label[i]) ? 1 : 0;
        Write(image, dir + "/" + m.name + ".nii");
    }

    // Sample times: the plain scan (index 0) and the origin both count as 0,
    // as the time points of PingSaoNum 1 put them.
    const std::vector<int> dynamic = DynamicTimes(seriesCount - 1);
    std::vector<float> times{0.0f};
    for (int t : dynamic) times.push_back(static_cast<float>(t));
    const size_t n = times.size();

    std::vector<double> blood(n), integral(n, 0.0), outflow(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        blood[k] = k == 0 ? 0.0 : BloodCurve(times[k]);
        if (k > 0) integral[k] = integral[k - 1] + (blood[k] + blood[k - 1]) * (times[k] - times[k - 1]) / 2.0;
        outflow[k] = BloodIntegral(times[k] - kTransit);
    }

    // Regression window: from the first sample with blood in it to the last
    // one before the outflow begins.
    int t1 = -1, t2 = -1;
    for (size_t k = 0; k < n; ++k) {
        if (t1 < 0 && blood[k] > 0.0) t1 = static_cast<int>(k);
        if (times[k] <= kArrival + kTransit) t2 = static_cast<int>(k);
    }
    if (t1 < 0 || t2 < t1 + 2) {
        std::fprintf(stderr, "kel_synth_study: --series: too few series for an uptake window\n");
        return 2;
    }

    // Frames and manifest.
    std::ofstream manifest(dir + "/manifest.csv");
    manifest << "# synthetic study: " << size[0] << "x" << size[1] << "x" << size[2] << ", " << n
             << " series; series 0 is the plain scan, series 1 the origin\n";
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> vesselMean(n), kidneySum(n);
    auto image = NewImage(size, spacing);
    short* p = image->GetBufferPointer();
    for (size_t k = 0; k < n; ++k) {
        double density[kLabels];
        for (int l = 0; l < kLabels; ++l)
            density[l] = kTissue[l].base + kTissue[l].vb * blood[k] + kTissue[l].ki * (integral[k] - outflow[k]);
        Accumulator vessel, kidney;
        for (size_t i = 0; i < voxels; ++i) {
            const unsigned char l = label[i];
            const double value = std::nearbyint(density[l] + noise * gauss(rng));
            const short s = static_cast<short>(std::clamp(value, -32768.0, 32767.0));
            p[i] = s;
            if (l == kVessel) vessel.Add(s);
            if (l == kMedulla || l == kCortex) kidney.Add(s);
        }
        vesselMean[k] = vessel.Mean();
        kidneySum[k] = kidney.sum;
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03zu", k);
        Write(image, dir + "/" + name + ext);
        // The first dynamic series record the origin's time; the time points
        // space them by the 3 s interval.
        const int recorded = k == 0 ? -30 : (k >= 2 && k <= 1 + kRepeats) ? 0 : static_cast<int>(times[k]);
        manifest << name << ext << "," << Clock(recorded) << "\n";
    }
    manifest.close();
    if (!manifest) {
        std::fprintf(stderr, "kel_synth_study: %s/manifest.csv: cannot be written\n", dir.c_str());
        return 1;
    }

    // The GFR as the calculators form it from the kidney sum curve
    // B = sum over kidney voxels of (vb*A + ki*I): Ki = v * sum(ki).
    const float v = static_cast<float>(static_cast<double>(spacing[0]) * spacing[1] * spacing[2]);
    const double kiSum = kTissue[kMedulla].ki * counts[kMedulla] + kTissue[kCortex].ki * counts[kCortex];
    const double Ki = v * kiSum;
    const float gfr = static_cast<float>((1.0 - static_cast<double>(kHct)) * Ki / 1000.0 * 60.0);
    const Fit check = CheckGfr(vesselMean, kidneySum, times, v, t1, t2);

    std::ofstream truth(dir + "/truth.json");
    truth << "{\n"
          << "  \"gfr\": " << Num(gfr) << ",\n"
          << "  \"ki\": " << Num(Ki) << ",\n"
          << "  \"voxel_volume\": " << Num(v) << ",\n"
          << "  \"size\": [" << size[0] << ", " << size[1] << ", " << size[2] << "],\n"
          << "  \"spacing\": " << List(std::vector<float>(spacing.begin(), spacing.end())) << ",\n"
          << "  \"series\": " << n << ",\n"
          << "  \"vessel_voxels\": " << counts[kVessel] << ",\n"
          << "  \"kidney_voxels\": " << counts[kMedulla] + counts[kCortex] << ",\n"
          << "  \"cortex_voxels\": " << counts[kCortex] << ",\n"
          << "  \"answers\": {\"PingSaoNum\": 1, \"Interval\": 3, \"PixelSize\": "
          << List(std::vector<float>(spacing.begin(), spacing.end())) << ", \"T1\": " << t1 << ", \"T2\": " << t2
          << ", \"HCT\": " << Num(kHct) << "},\n"
          << "  \"times\": " << List(times) << ",\n"
          << "  \"blood\": " << List(blood) << ",\n"
          << "  \"check\": {\"regression_gfr\": " << Num(check.regression) << ", \"two_point_gfr\": "
          << Num(check.twoPoint) << "}\n"
          << "}\n";
    truth.close();
    if (!truth) {
        std::fprintf(stderr, "kel_synth_study: %s/truth.json: cannot be written\n", dir.c_str());
        return 1;
    }

    const double off = 100.0 * (check.regression - gfr) / gfr;
    std::printf("wrote %s: %zu series of %dx%dx%d, spacing %s mm\n", dir.c_str(), n, size[0], size[1], size[2],
                List(std::vector<float>(spacing.begin(), spacing.end())).c_str());
    std::printf("true GFR %s mL/min; regression on the written frames over samples %d..%d gives %s (%+.3f %%)\n",
                Num(gfr).c_str(), t1, t2, Num(check.regression).c_str(), off);
    if (std::fabs(off) > 2.0) {
        std::fprintf(stderr, "kel_synth_study: the regression is off the true GFR by more than 2 %%\n");
        return 1;
    }
    return 0;
}
