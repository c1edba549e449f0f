// What a run leaves besides its results: posted errors, shown message boxes
// and answered prompts.
#include "kelHost.h"

namespace kelHost {

std::vector<PostedError>& Errors()
{
    static std::vector<PostedError> errors;
    return errors;
}

std::vector<ShownMessage>& Messages()
{
    static std::vector<ShownMessage> messages;
    return messages;
}

std::vector<kelPrompt>& Prompts()
{
    static std::vector<kelPrompt> prompts;
    return prompts;
}

void Reset()
{
    kelHostStack::Shared().Clear();
    SetPromptHandler(nullptr);
    Errors().clear();
    Messages().clear();
    Prompts().clear();
}

}  // namespace kelHost
