// Framework-internal helpers shared by the image readers and writers.
#pragma once

#include <string>

#include <itkExceptionObject.h>

// ITK's text on one line, without the object's address ("itk::ERROR:
// NiftiImageIO(0x55...): "). A chain of a library's complaints ("[nrrd] f:
// trouble" ...) ends with the one that says what is wrong: keep that one.
std::string kelItkReason(const itk::ExceptionObject& e);
