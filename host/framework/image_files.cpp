// Image files: read as signed 16-bit, checked before reading, written whole.
#include <cstdio>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>

#include "kelHost.h"

kelImage::Pointer kelReadImage(const std::string& file)
{
    std::string why;
    if (!kelCheckImage(file, &why)) throw std::runtime_error(why);
    auto reader = itk::ImageFileReader<kelImage>::New();
    reader->SetFileName(file);
    try {
        reader->Update();
    } catch (const itk::ExceptionObject& e) {
        throw std::runtime_error(file + ": cannot be read (" + e.GetDescription() + ")");
    }
    kelImage::Pointer image = reader->GetOutput();
    image->DisconnectPipeline();
    return image;
}

bool kelCheckImage(const std::string& file, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why) *why = file + ": " + reason;
        return false;
    };
    if (FILE* f = std::fopen(file.c_str(), "rb")) std::fclose(f);
    else return fail("missing or unreadable");
    itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::ReadMode);
    if (!io) return fail("not an image that can be read");
    try {
        io->SetFileName(file);
        io->ReadImageInformation();
    } catch (const itk::ExceptionObject& e) {
        return fail(std::string("cannot be read (") + e.GetDescription() + ")");
    }
    if (io->GetNumberOfDimensions() != 3) return fail("not a 3-D image");
    if (io->GetNumberOfComponents() != 1) return fail("not a scalar image");
    return true;
}

void kelWriteImage(kelImage::Pointer image, const std::string& file)
{
    if (!image) throw std::runtime_error(file + ": no image to write");
    // The temporary keeps the extension, which picks the file format.
    const size_t slash = file.find_last_of('/');
    const std::string temp = file.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".tmp-" +
                             file.substr(slash == std::string::npos ? 0 : slash + 1);
    auto writer = itk::ImageFileWriter<kelImage>::New();
    writer->SetFileName(temp);
    writer->SetInput(image);
    try {
        writer->Update();
    } catch (const itk::ExceptionObject& e) {
        std::remove(temp.c_str());
        throw std::runtime_error(file + ": cannot be written (" + e.GetDescription() + ")");
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        std::remove(temp.c_str());
        throw std::runtime_error(file + ": cannot be written");
    }
}
