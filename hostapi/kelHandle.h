// Reference-counted handles shared by the host framework and the plug-ins.
// A keeper counts in `strong` and keeps its object alive; a watcher counts in
// `weak` and only keeps the count block. Counts are plain integers: handles
// are used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>

class kelRefCount {
public:
    void AddStrong() { ++strong; }
    void ReleaseStrong() { --strong; }
    void AddWeak() { ++weak; }
    void ReleaseWeak() { --weak; }
    bool HasStrong() const { return strong > 0; }
    bool HasWeak() const { return weak > 0; }

    uint32_t strong = 0;
    uint32_t weak = 0;
};

// Both sides of the interface read these fields in place.
static_assert(sizeof(kelRefCount) == 8 && offsetof(kelRefCount, strong) == 0 && offsetof(kelRefCount, weak) == 4,
              "kelRefCount is two unsigned 32-bit counts, strong first");

// One cell type serves every object type; `destroy` picks the clean-up.
struct kelCell {
    void* object;

    void* Get() const { return object; }
    template <class T> void DeleteAs() { delete static_cast<T*>(object); }
};

template <class T> class kelWatcher;

template <class T> class kelKeeper {
public:
    using Destroy = void (kelCell::*)();

    kelKeeper() : cell(nullptr), destroy(nullptr), counts(new kelRefCount) { counts->AddStrong(); }

    // Framework side: the first keeper of a new object, deleted as a U when
    // the last keeper goes (U may be more derived than T, or T may be void).
    template <class U> static kelKeeper Hold(U* object)
    {
        kelKeeper keeper;
        keeper.cell = new kelCell{object};
        keeper.destroy = &kelCell::template DeleteAs<U>;
        return keeper;
    }

    kelKeeper(const kelKeeper& other) : cell(other.cell), destroy(other.destroy), counts(other.counts)
    {
        counts->AddStrong();
    }

    ~kelKeeper()
    {
        counts->ReleaseStrong();
        Release();
    }

    void operator=(const kelKeeper& other)
    {
        if (counts == other.counts) return;  // self-assignment or a copy of the same object
        counts->ReleaseStrong();
        Release();
        cell = other.cell;
        destroy = other.destroy;
        counts = other.counts;
        counts->AddStrong();
    }

    T* operator->() const { return static_cast<T*>(cell->Get()); }
    T* Get() const { return cell ? static_cast<T*>(cell->Get()) : nullptr; }

    kelCell* cell;
    Destroy destroy;
    kelRefCount* counts;

private:
    friend class kelWatcher<T>;
    struct Adopt {};
    // Framework side: a further keeper of an object that a watcher still sees.
    kelKeeper(kelCell* c, Destroy d, kelRefCount* rc, Adopt) : cell(c), destroy(d), counts(rc)
    {
        counts->AddStrong();
    }

    void Release()
    {
        if (counts->HasStrong()) return;
        if (cell != nullptr) {
            (cell->*destroy)();
            delete cell;
            cell = nullptr;
        }
        if (counts->HasWeak()) return;
        delete counts;
        counts = nullptr;
    }
};

template <class T> class kelWatcher {
public:
    explicit kelWatcher(const kelKeeper<T>& keeper) : cell(keeper.cell), destroy(keeper.destroy), counts(keeper.counts)
    {
        counts->AddWeak();
    }

    kelWatcher(const kelWatcher& other) : cell(other.cell), destroy(other.destroy), counts(other.counts)
    {
        counts->AddWeak();
    }

    kelWatcher& operator=(const kelWatcher& other)
    {
        if (counts == other.counts) return *this;
        counts->ReleaseWeak();
        ReleaseBlock();
        cell = other.cell;
        destroy = other.destroy;
        counts = other.counts;
        counts->AddWeak();
        return *this;
    }

    ~kelWatcher()
    {
        counts->ReleaseWeak();
        ReleaseBlock();
    }

    // Framework side: the object is reachable only while a keeper lives.
    bool Alive() const { return counts->HasStrong() && cell != nullptr; }
    T* Get() const { return Alive() ? static_cast<T*>(cell->Get()) : nullptr; }
    // A further keeper of the object, or an empty keeper once it is gone.
    kelKeeper<T> Lock() const
    {
        if (!Alive()) return kelKeeper<T>();
        return kelKeeper<T>(cell, destroy, counts, typename kelKeeper<T>::Adopt{});
    }

    kelCell* cell;
    typename kelKeeper<T>::Destroy destroy;
    kelRefCount* counts;

private:
    void ReleaseBlock()
    {
        if (!counts->HasStrong() && !counts->HasWeak()) delete counts;
    }
};

// Every handle holds the same three fields in this order, whatever T is:
// the cell, the clean-up (a pointer to a member function of the cell) and the
// count block.
namespace kelHandleLayout {
template <class H> constexpr bool IsThreeFields()
{
    using Destroy = typename kelKeeper<void>::Destroy;
    return sizeof(H) == sizeof(kelCell*) + sizeof(Destroy) + sizeof(kelRefCount*) && offsetof(H, cell) == 0 &&
           offsetof(H, destroy) == sizeof(kelCell*) && offsetof(H, counts) == sizeof(kelCell*) + sizeof(Destroy);
}
static_assert(IsThreeFields<kelKeeper<void>>() && IsThreeFields<kelKeeper<kelCell>>(), "kelKeeper layout");
static_assert(IsThreeFields<kelWatcher<void>>() && IsThreeFields<kelWatcher<kelCell>>(), "kelWatcher layout");
}  // namespace kelHandleLayout
