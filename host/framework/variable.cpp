/*
 * Creates named values whose payload object matches a kind number. The kelMake functions obtain an
 * empty payload from kelVariable::New, then fill it through GetData with the matching type, so the
 * kind and the type given there must be changed together.
 */
#include "kelVariable.h"

#include "kelHost.h"

kelVariable::kelVariable() : type(0) {}
kelVariable::kelVariable(const kelVariable& other) = default;
kelVariable& kelVariable::operator=(const kelVariable& other) = default;
kelVariable::~kelVariable() = default;

kelVariable kelVariable::New(int type, std::string name)
{
    kelVariable v;
    v.name = std::move(name);
    switch (type) {
    case kelType::CUBE: v.payload = kelKeeper<void>::Hold(new kelCube); break;
    case kelType::SSET: v.payload = kelKeeper<void>::Hold(new kelSeriesSet); break;
    case kelType::DMAT: v.payload = kelKeeper<void>::Hold(new kelMatrix); break;
    case kelType::DARR: v.payload = kelKeeper<void>::Hold(new kelArray); break;
    case kelType::DNUM: v.payload = kelKeeper<void>::Hold(new kelNumber); break;
    // An unknown kind keeps its name but has type 0 and no payload, so IsValid() returns false.
    default: return v;  // no payload for an unknown kind
    }
    // Set only once a payload exists, so a nonzero type from New implies there is one to read.
    v.type = type;
    return v;
}

bool kelVariable::IsValid() const { return payload.cell != nullptr; }
int kelVariable::GetType() const { return type; }
const std::string& kelVariable::GetName() const { return name; }

kelVariable kelMakeSeriesSet(const kelSeriesSet& series, std::string name)
{
    kelVariable v = kelVariable::New(kelType::SSET, std::move(name));
    *v.GetData<kelSeriesSet>(0) = series;
    return v;
}

kelVariable kelMakeCube(kelImage::Pointer image, std::string name)
{
    kelVariable v = kelVariable::New(kelType::CUBE, std::move(name));
    v.GetData<kelCube>(0)->SetObj(image);
    return v;
}

kelVariable kelMakeArray(const std::vector<float>& values, std::string name)
{
    kelVariable v = kelVariable::New(kelType::DARR, std::move(name));
    (*v.GetData<kelArray>(0))() = values;
    return v;
}
