// The value that algorithms exchange on the shared stack.
#pragma once

#include <string>

#include "kelHandle.h"
#include "kelPayload.h"

namespace kelType {
enum : int { CUBE = 3, SSET = 4, DMAT = 11, DARR = 14, DNUM = 15 };
}

template <class T> struct kelTypeCodeOf;
template <> struct kelTypeCodeOf<kelCube> { static constexpr int value = kelType::CUBE; };
template <> struct kelTypeCodeOf<kelSeriesSet> { static constexpr int value = kelType::SSET; };
template <> struct kelTypeCodeOf<kelMatrix> { static constexpr int value = kelType::DMAT; };
template <> struct kelTypeCodeOf<kelArray> { static constexpr int value = kelType::DARR; };
template <> struct kelTypeCodeOf<kelNumber> { static constexpr int value = kelType::DNUM; };

class kelVariable {
public:
    kelVariable();  // not valid: no payload
    kelVariable(const kelVariable& other);
    kelVariable& operator=(const kelVariable& other);
    ~kelVariable();

    // A variable of that type with a fresh empty payload; an unknown code
    // gives a variable that is not valid.
    static kelVariable New(int type, std::string name);

    bool IsValid() const;
    int GetType() const;
    const std::string& GetName() const;

    // Unchecked typed access: the caller has tested the type code.
    template <class T> T* GetData(int) { return static_cast<T*>(payload.cell->Get()); }

    // Checked access: null unless the variable is valid and of T's type.
    template <class T> T* TryData()
    {
        if (!IsValid() || type != kelTypeCodeOf<T>::value) return nullptr;
        return GetData<T>(0);
    }

    std::string name;
    int type;
    kelKeeper<void> payload;
};
