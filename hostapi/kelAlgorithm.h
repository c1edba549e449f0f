// The algorithm base, the shared stack, the runner and the registry, as a
// plug-in sees them. The host keeps its own side of each in its framework.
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

// The one stack of every algorithm object; only the host makes it.
class kelAlgorithmStack {
public:
    void Push(const kelVariable& variable);
    kelVariable Pop();  // an empty stack gives a variable that is not valid
    void Top(std::vector<kelVariable>& out, int n);
    int GetSize() const;

    kelAlgorithmStack(const kelAlgorithmStack&) = delete;
    kelAlgorithmStack& operator=(const kelAlgorithmStack&) = delete;

protected:
    kelAlgorithmStack() = default;
    ~kelAlgorithmStack() = default;
};

class kelAlgorithmRunner {
public:
    static kelAlgorithmRunner* GetInstance();
    // Checks the inputs, places them so that the first Pop gives input 0,
    // runs, and hands back what the run pushed; the stack ends as it was.
    bool Start(kelAlgorithm* algorithm, std::vector<kelVariable>& inputs, std::vector<kelVariable>& outputs);
};

// The registry of every loaded algorithm by name; only the host makes it.
class kelAlgorithmManager {
public:
    static kelAlgorithmManager* GetInstance();
    kelAlgorithm* GetAlgorithmByName(QString name);  // null for an unknown name

    kelAlgorithmManager(const kelAlgorithmManager&) = delete;
    kelAlgorithmManager& operator=(const kelAlgorithmManager&) = delete;

protected:
    kelAlgorithmManager() = default;
    ~kelAlgorithmManager() = default;
};
