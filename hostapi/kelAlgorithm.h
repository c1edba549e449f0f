// The algorithm base, the shared stack, the runner and the registry.
#pragma once

#include <string>
#include <vector>

#include <QString>

#include "kelVariable.h"

class QFrame;
class QIcon;
class QWidget;
class kelAlgorithmStack;

// Base of every algorithm. It has no data and no virtual destructor: the host
// keeps every algorithm object for the life of the process.
class kelAlgorithm {
public:
    kelAlgorithm();

    virtual bool CheckInput(std::vector<kelVariable>& inputs) = 0;
    virtual const char* GetName() = 0;
    virtual void Run() = 0;
    virtual const char* GetCategory();
    virtual std::string GetAuthor();
    virtual std::string GetHint();
    virtual std::string GetDescription();
    virtual QFrame* CreatePanel(QWidget* parent);
    virtual QIcon* GetIcon();

    kelAlgorithmStack* GetStack();
    void PostError(const char* text);

protected:
    ~kelAlgorithm() = default;  // never deleted through the base
};

class kelAlgorithmStack {
public:
    void Push(const kelVariable& variable);
    kelVariable Pop();  // an empty stack gives a variable that is not valid
    void Top(std::vector<kelVariable>& out, int n);
    int GetSize() const;

    // Host side.
    static kelAlgorithmStack* Shared();
    void Clear();
    std::vector<kelVariable> entries;
    size_t lowWater = 0;  // the least size since the runner last set it
};

class kelAlgorithmRunner {
public:
    static kelAlgorithmRunner* GetInstance();
    // Checks the inputs, places them so that the first Pop gives input 0,
    // runs, and hands back what the run pushed; the stack ends as it was.
    bool Start(kelAlgorithm* algorithm, std::vector<kelVariable>& inputs, std::vector<kelVariable>& outputs);
};

class kelAlgorithmManager {
public:
    static kelAlgorithmManager* GetInstance();
    kelAlgorithm* GetAlgorithmByName(QString name);  // null for an unknown name

    // Host side.
    struct Entry {
        kelAlgorithm* algorithm;
        std::string plugin;
    };
    bool Register(kelAlgorithm* algorithm, const std::string& plugin);
    // Loads one plug-in and registers its algorithms; false with a reason.
    bool LoadPlugin(const std::string& path, std::string* error);
    // Loads every plug-in (*.so) of a folder; the reasons of the failures.
    std::vector<std::string> LoadFolder(const std::string& folder);
    const std::vector<Entry>& Algorithms() const { return entries; }
    void Clear();

private:
    std::vector<Entry> entries;
    std::vector<kelAlgorithm*> retired;  // kept alive, no longer found by name
};
