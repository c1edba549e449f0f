// Host-side services of the stand-in host: prompt answering, the records of
// posted errors and shown message boxes, and image files.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelAlgorithm.h"
#include "kelPayload.h"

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
};

std::vector<PostedError>& Errors();
std::vector<ShownMessage>& Messages();
std::vector<kelPrompt>& Prompts();  // every prompt as answered, in order

// A fresh stack, no records, no handler.
void Reset();

// Records every QMessageBox that is shown and accepts it (needs a QApplication).
void InstallMessageBoxRecorder();

}  // namespace kelHost

// The shortest text that reads back as the same float ("nan", "inf", "-inf"
// for the values that are not finite).
std::string kelFloatText(float v);

// Image files, read as signed 16-bit. Failures throw std::runtime_error with
// the file name and the reason.
kelImage::Pointer kelReadImage(const std::string& file);
// Reads only the header: true when the file is a readable 3-D image.
bool kelCheckImage(const std::string& file, std::string* why);
// Writes through a temporary file, so that a failed write leaves nothing.
void kelWriteImage(kelImage::Pointer image, const std::string& file);
