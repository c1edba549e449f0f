// The host's side of the framework: what only the host and its tests see.
// Plug-ins compile against hostapi/ alone; this folder is not on their path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelAlgorithm.h"
#include "kelPayload.h"
#include "kelSeriesManager.h"

// ---- the stack, the registry and the series as the host keeps them ----

class kelHostStack : public kelAlgorithmStack {
public:
    static kelHostStack& Shared();
    void Clear();

    std::vector<kelVariable> entries;  // the top is the last
    size_t lowWater = 0;               // the least size since the runner last set it
};

class kelHostRegistry : public kelAlgorithmManager {
public:
    static kelHostRegistry& Shared();

    struct Entry {
        kelAlgorithm* algorithm;
        std::string plugin;
        std::string file;  // the plug-in's path; empty for one registered by hand
    };
    // The first algorithm of a name keeps it; a later one is kept alive but not found.
    bool Register(kelAlgorithm* algorithm, const std::string& plugin, const std::string& file = "");
    // Loads one plug-in and registers its algorithms. A plug-in that throws,
    // or answers what no plug-in may, is refused whole: false with the reason.
    // A name that another algorithm holds already stays with that one; each
    // such name adds a warning naming both files to `warnings`.
    bool LoadPlugin(const std::string& path, std::string* error, std::vector<std::string>* warnings = nullptr);
    // Loads every plug-in (*.so) of a folder in file-name order; the warnings:
    // each plug-in not loaded, with its reason, and each name offered twice.
    std::vector<std::string> LoadFolder(const std::string& folder);
    const std::vector<Entry>& Algorithms() const { return entries; }
    const Entry* Find(const std::string& name);  // null for an unknown name
    // Forgets every name; the objects stay alive (nothing may delete them).
    void Clear();

private:
    std::vector<Entry> entries;
    std::vector<kelAlgorithm*> retired;  // kept alive, no longer found by name
};

struct kelSeriesSequence;
struct kelFrameAhead;

// A series as the store keeps it: an image held in memory, or a file read on
// demand and released with the last keeper of its cube.
class kelStoredSeries : public kelSeries {
public:
    ~kelStoredSeries();

    kelImage::Pointer image;
    std::string file;
    std::unique_ptr<kelWatcher<kelCube>> loaded;
    std::string problem;  // why the last read gave no image
    // Set by kelHost::CheckSeries: the series set it was checked in, its
    // place there, and its image as read ahead of the run.
    std::shared_ptr<kelSeriesSequence> sequence;
    size_t position = 0;
    std::shared_ptr<kelFrameAhead> ahead;
};

// The most voxel bytes the store holds read ahead of a run (read, or being
// read, and not yet asked for): 256 MiB, yet always at least one frame.
constexpr uint64_t kelReadAheadBound = uint64_t(256) << 20;

namespace kelHost {

kelKeeper<kelSeries> MakeSeries(kelImage::Pointer image, const kelTime& time);
kelKeeper<kelSeries> MakeSeries(const std::string& file, const kelTime& time);
kelStoredSeries& Stored(const kelKeeper<kelSeries>& series);
int ReadsDone();  // image files read by the store so far, ahead of the runs too

}  // namespace kelHost

// Variables made by the host.
kelVariable kelMakeSeriesSet(const kelSeriesSet& series, std::string name = "sset");
kelVariable kelMakeCube(kelImage::Pointer image, std::string name = "cube");
kelVariable kelMakeArray(const std::vector<float>& values, std::string name = "array");

// ---- prompts ----

// One labelled field of a prompt: its conversions ('d' or 'f') and values.
// A list field (the "Time:" list) takes any number of floats.
struct kelPromptField {
    std::string label;
    std::vector<char> kinds;
    std::vector<double> values;
    bool list = false;
};

struct kelPrompt {
    std::string format;
    std::vector<kelPromptField> fields;
};

// A prompt format the parser cannot read: a programming error of the caller.
class kelFormatError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Labels end with ':'; ',' continues a label, ';' or a line break starts the next.
std::vector<kelPromptField> kelParseFormat(const std::string& format);

// ---- records of a run ----

namespace kelHost {

// Answers a prompt in place; without a handler every field keeps its default.
using PromptHandler = std::function<void(kelPrompt&)>;
void SetPromptHandler(PromptHandler handler);

struct PostedError {
    std::string algorithm;
    std::string text;
};
struct ShownMessage {
    std::string title;
    std::string text;
    std::string algorithm;  // the running algorithm that showed it
};

std::vector<PostedError>& Errors();
std::vector<ShownMessage>& Messages();
std::vector<kelPrompt>& Prompts();  // every prompt as answered, in order

// The algorithm whose Run is on top of the call stack (nested runs included),
// or null between runs. The runner and the nested runs keep it.
kelAlgorithm* Running();
class RunningScope {
public:
    explicit RunningScope(kelAlgorithm* algorithm);
    ~RunningScope();
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    kelAlgorithm* outer;
};

// A fresh stack, no records, no handler.
void Reset();

// Records every QMessageBox that is shown and accepts it (needs a QApplication).
void InstallMessageBoxRecorder();

}  // namespace kelHost

// The shortest text that reads back as the same float ("nan", "inf", "-inf"
// for the values that are not finite).
std::string kelFloatText(float v);
// The same for a double.
std::string kelDoubleText(double v);

// ---- files and texts from the user ----

// A name or value as it is echoed in a message: at most `limit` bytes (its
// head and tail around "..."), control characters shown as escapes, so that a
// long or odd name cannot flood or garble the terminal.
std::string kelEcho(const std::string& text, size_t limit = 200);
// Opens a regular file for reading without waiting on a FIFO; -1 with the
// reason ("is not a regular file (a FIFO)", "cannot be opened (...)") otherwise.
int kelOpenRegularFile(const std::string& path, std::string* why);
// The text of a regular file, without a leading UTF-8 byte-order mark.
// Throws std::runtime_error with the reason (not the name).
std::string kelReadTextFile(const std::string& path);

// ---- image files ----

// The most voxels an image file may announce: 2^30 (2 GiB as signed 16-bit).
// A header beyond it is refused before anything is allocated.
constexpr uint64_t kelMaxImageVoxels = uint64_t(1) << 30;

// Reads an image (NIfTI, MetaImage, NRRD, GIPL or VTK) as signed 16-bit,
// after the checks of kelCheckImage. A file of another voxel type, or a NIfTI
// file whose scaling (scl_slope, scl_inter) changes its values, is read only
// when every value is a whole number from -32768 to 32767; a scaled value is
// worked out in double and rounded to float, the type NIfTI gives it.
// A signed 16-bit, unscaled NIfTI file (.nii, .nii.gz, .hdr/.img[.gz]) is
// read in one pass, the header through ITK and the voxels by the framework's
// own code: a compressed one is decompressed once, that read being its check
// (the same reasons), into memory that grows with what the stream gives. The
// image is the one ITK's reader gives. Other files are checked, then read by
// ITK's reader. Any thread may call it: its calls into ITK are serialised.
// Failures throw std::runtime_error whose text names the file and says why.
kelImage::Pointer kelReadImage(const std::string& file);

// Checks a file without reading its voxels: a regular file (its data file
// too, when the header names one), a 3-D scalar image of at most
// kelMaxImageVoxels voxels, that holds every byte its header announces (a
// compressed one is decompressed and counted, without keeping what it gives;
// once counted, it is not counted again while it stays unchanged).
// False with `why` (the file and the reason) otherwise. `asStored`, when
// given, says whether the voxels are stored as unscaled signed 16-bit, so
// that reading them cannot refuse their values.
bool kelCheckImage(const std::string& file, std::string* why, bool* asStored = nullptr);

struct kelImageCheck {
    bool ok = false;
    std::string why;  // the file and the reason
    bool asStored = false;
};

namespace kelHost {

// kelCheckImage for every file-backed series of a set (the frames of a
// manifest), on all cores; one result for each series, in order. A frame
// whose check reads it anyway (compressed, or of another type, whose values
// must fit) is kept as read ahead while kelReadAheadBound allows, the first
// frames first. The store then knows the set's order: a run that asks for
// series k after series k-1 has the next ones read ahead on worker threads,
// within the same bound (see kelSeriesManager::GetCube).
std::vector<kelImageCheck> CheckSeries(const kelSeriesSet& set);

// Voxel bytes held read ahead now (read or being read, not yet asked for).
uint64_t ReadAheadHeld();
// For tests: another bound than kelReadAheadBound.
void SetReadAheadBound(uint64_t bytes);

}  // namespace kelHost

// Writes one image through a kelImageStaging: nothing is left on failure.
void kelWriteImage(kelImage::Pointer image, const std::string& file);

// Images written into one folder all or nothing. Each is written into a
// private folder made inside the target folder (mode 0700, a fresh name), so
// no other writer and no planted link can meet the files being written;
// every write is checked and every file synced. Commit then puts the whole
// set in place under an advisory lock on the folder (flock on its lock file
// kLockName, which stays), so that runs into one folder commit one set at a
// time. Whatever is not committed is removed with the staging. Failures
// throw std::runtime_error naming the file.
class kelImageStaging {
public:
    explicit kelImageStaging(std::string folder);
    ~kelImageStaging();
    kelImageStaging(const kelImageStaging&) = delete;
    kelImageStaging& operator=(const kelImageStaging&) = delete;

    // Writes the image as `name` (a file name; its extension picks the format).
    void Stage(kelImage::Pointer image, const std::string& name);
    // Renames every staged file into the folder, replacing what has its name
    // (a link there is replaced, not followed). Every target is checked
    // first; the files already there are kept aside until the whole set is
    // in place, and put back when any step fails, so the folder then holds
    // exactly what it held before. The folder is synced after the renames.
    void Commit();

    // Why a result could not replace the entry `name` of `folder`, or empty:
    // a folder of that name, a file the caller may not write (root: a file
    // its owner may not write), another user's file in a sticky folder.
    static std::string CheckTarget(const std::string& folder, const std::string& name);
    // For a process about to end by a signal: removes the private folder of
    // every staging alive (waiting for a commit under way to finish or be
    // undone), and refuses new ones.
    static void Abandon();

    static const char kLockName[];
    // Replaces rename() in Commit, so that tests can make one fail.
    using RenameFunction = int (*)(const char* from, const char* to);
    static void SetRenameForTests(RenameFunction rename);

private:
    struct Move {
        std::string from, to;
    };
    std::string folder;
    std::string staging;  // the private folder, made with the first image
    std::vector<Move> moves;
    int images = 0;
};
