// The k-means of the voxel curves in its plain form: a heap block per record,
// ITK iterators walked in lock-step, three CosineDistance calls per record and
// iteration, ClusterMean over lists of records. The tests and the benchmark
// hold the run against it.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionConstIteratorWithIndex.h>

#include "kelPayload.h"
#include "kmeans_image.h"

namespace kmeansliteral {

// The records of one run, each one heap block, freed with the list.
class Records {
public:
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records()
    {
        for (Pixel2TDC* r : list) ::operator delete(r);
    }

    Pixel2TDC* Add(int n)
    {
        void* block = ::operator new(sizeof(Pixel2TDC) + sizeof(float) * static_cast<size_t>(n));
        try {
            list.push_back(static_cast<Pixel2TDC*>(block));
        } catch (...) {
            ::operator delete(block);
            throw;
        }
        list.back()->n = n;
        return list.back();
    }

    std::vector<Pixel2TDC*> list;
};

// The mask walked to its end, every series iterator advanced with it; a
// record for each mask voxel above 0.
inline void Walk(const std::vector<kelImage::Pointer>& series, const kelImage* mask, Records& records)
{
    std::vector<itk::ImageRegionConstIterator<kelImage>> frames;
    for (const kelImage::Pointer& s : series) frames.emplace_back(s, s->GetLargestPossibleRegion());
    const int n = static_cast<int>(series.size());
    itk::ImageRegionConstIteratorWithIndex<kelImage> m(mask, mask->GetLargestPossibleRegion());
    for (; !m.IsAtEnd(); ++m) {
        if (m.Get() > 0) {
            Pixel2TDC* r = records.Add(n);
            const kelImage::IndexType index = m.GetIndex();
            r->x = static_cast<int32_t>(index[0]);
            r->y = static_cast<int32_t>(index[1]);
            r->z = static_cast<int32_t>(index[2]);
            for (int k = 0; k < n; ++k) r->value[k] = static_cast<float>(frames[static_cast<size_t>(k)].Get());
        }
        for (auto& f : frames) ++f;
    }
}

struct Clustering {
    std::vector<Pixel2TDC*> cluster[3];
    int iterations = 0;
    bool settled = false;  // false: still moving after `cap` iterations
    std::vector<float> means;  // when settled: m1, m2, m3 one after another
};

// Seeds at records 0, N / 2 and N - 1, then assignment and means until every
// centroid moves by at most 0.01. The loop itself has no bound; `cap` stops
// it for inputs that would never end. Needs at least one record.
inline Clustering Cluster(std::vector<Pixel2TDC*>& records, int cap)
{
    Clustering out;
    const size_t N = records.size();
    const int n = records[0]->n;
    std::vector<Pixel2TDC*>& c1 = out.cluster[0];
    std::vector<Pixel2TDC*>& c2 = out.cluster[1];
    std::vector<Pixel2TDC*>& c3 = out.cluster[2];
    c1 = {records[0]};
    c2 = {records[N / 2]};
    c3 = {records[N - 1]};
    std::vector<float> ce1(static_cast<size_t>(n)), ce2(ce1), ce3(ce1), m1(ce1), m2(ce1), m3(ce1);
    ClusterMean(c1, ce1.data(), n);
    ClusterMean(c2, ce2.data(), n);
    ClusterMean(c3, ce3.data(), n);
    while (out.iterations < cap) {
        ++out.iterations;
        c1.clear();
        c2.clear();
        c3.clear();
        for (Pixel2TDC* r : records) {
            const float d1 = CosineDistance(r->value, ce1.data(), n);
            const float d2 = CosineDistance(r->value, ce2.data(), n);
            const float d3 = CosineDistance(r->value, ce3.data(), n);
            if (d1 <= d2 && d1 <= d3) c1.push_back(r);
            else if (d2 <= d1 && d2 <= d3) c2.push_back(r);
            else c3.push_back(r);
        }
        ClusterMean(c1, m1.data(), n);
        ClusterMean(c2, m2.data(), n);
        ClusterMean(c3, m3.data(), n);
        const float e1 = CosineDistance(ce1.data(), m1.data(), n);
        const float e2 = CosineDistance(ce2.data(), m2.data(), n);
        const float e3 = CosineDistance(ce3.data(), m3.data(), n);
        if (e1 <= 0.01 && e2 <= 0.01 && e3 <= 0.01) {
            out.settled = true;
            for (const std::vector<float>* mean : {&m1, &m2, &m3})
                out.means.insert(out.means.end(), mean->begin(), mean->end());
            return out;
        }
        ce1 = m1;
        ce2 = m2;
        ce3 = m3;
    }
    return out;
}

// -200 outside the records, 0, 200 and 400 at the records of clusters 1, 2
// and 3; the mask's region, direction and spacing, the origin left at zero.
inline kelImage::Pointer LabelImage(const Clustering& clustering, const kelImage* mask)
{
    kelImage::Pointer image = kelImage::New();
    image->SetRegions(mask->GetLargestPossibleRegion());
    image->SetDirection(mask->GetDirection());
    image->SetSpacing(mask->GetSpacing());
    image->Allocate();
    image->FillBuffer(-200);
    const short label[3] = {0, 200, 400};
    for (int j = 0; j < 3; ++j)
        for (const Pixel2TDC* r : clustering.cluster[j]) {
            kelImage::IndexType index;
            index[0] = r->x;
            index[1] = r->y;
            index[2] = r->z;
            image->SetPixel(index, label[j]);
        }
    return image;
}

// The whole run on images: the label image, or null when there is no record
// or the clusters did not settle within `cap` iterations.
inline kelImage::Pointer Run(const std::vector<kelImage::Pointer>& series, const kelImage* mask, int cap,
                             int* iterations = nullptr)
{
    Records records;
    Walk(series, mask, records);
    if (records.list.empty()) return nullptr;
    const Clustering clustering = Cluster(records.list, cap);
    if (iterations) *iterations = clustering.iterations;
    return clustering.settled ? LabelImage(clustering, mask) : nullptr;
}

}  // namespace kmeansliteral
