// Folder walker and warning box of the utility library.
#pragma once

#include <functional>
#include <string>

// Reports every file in a folder, and on request in every folder below it,
// to OnFindFile. Derive from it, override OnFindFile and call Open.
//
// The class has no data members and no virtual destructor: never delete a
// derived walker through a kelFolder pointer.
class kelFolder {
public:
    kelFolder();
    kelFolder(const kelFolder&);             // nothing to copy
    kelFolder& operator=(const kelFolder&);  // nothing to copy; returns *this

    // Walks the folder at `path` (used unchanged; a trailing '/' gives "//" in
    // the reported paths) and calls OnFindFile once per file with
    // path + '/' + name. Entries come in the order readdir returns them; with
    // `recurse`, each sub-folder is walked when it is met, before the entries
    // that follow it. "." and ".." are skipped and folders are never reported.
    //
    // A symbolic link to a folder is a folder: it is walked, its files
    // reported under the link's path, unless it leads to a folder already on
    // the walk's current path (same device and inode), which is not entered
    // again, so a link loop cannot make the walk endless. A link to a file, a
    // dangling link and any other entry that is not a folder is reported like
    // a file. A folder that cannot be opened is skipped without a report (for
    // the top folder, Open returns at once), as is a sub-folder whose path would
    // reach PATH_MAX. Each level of the walk holds one open directory, so a
    // walk uses as many file descriptors as the tree is deep.
    //
    // An exception thrown by OnFindFile leaves Open with every directory closed.
    void Open(const char* path, bool recurse);

    // Called for every file found. `path` is valid during the call only.
    // The base version does nothing.
    virtual void OnFindFile(const char* path);
};

// Shows a warning: receives the caption and the whole message.
using kelWarnHandler = std::function<void(const std::string& caption, const std::string& message)>;

// Installs the handler that _kelWarn shows its warnings through and returns
// the previous one (never null: the default handler when none was set).
// A null handler restores the default, which writes the caption and the
// message to standard error. A Qt host may install one that shows a modal box.
kelWarnHandler kelSetWarnHandler(kelWarnHandler handler);

// Shows "TEXT\nLine:LINE\nFile:FILE" under the caption "I TELL YOU" through
// the installed handler and returns when the handler does. The text and the
// file name are copied as they are (never read as a format, no length limit);
// a null text or file is taken as empty. What the handler throws propagates.
void _kelWarn(int line, const char* file, const char* text);
