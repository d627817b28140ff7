/*
 * Turns a series of one-frame files, or one angiography file, into one image per frame. loadFrames
 * lists the frames, sortAndGroupFrames puts them in order, and loadFrameProperties hands each
 * image's index in the set to the positioning module. Frames being sorted can come from different
 * objects, so each angle is read through the frame's own owner.
 */
#include "io/DicomSingleFrameConeBeamIOD.h"

#include "data/ConeBeamUtils.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_xRayAngiography = "1.2.840.10008.5.1.4.1.1.12.1";
	}

	DicomSingleFrameConeBeamIOD::DicomSingleFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid)
		: Dicom::MultiFrameImageIOD(dataset, sopClassUid)
		, m_numberOfFrames(*this, DcmTagKey(0x0028, 0x0008), sopClassUid == s_xRayAngiography ? 0 : 1, false)
		, m_positioning(*this, 0)
	{
	}

	DicomSingleFrameConeBeamIOD::~DicomSingleFrameConeBeamIOD() = default;

	std::vector<Dicom::FrameDescriptor> DicomSingleFrameConeBeamIOD::loadFrames()
	{
		std::vector<Dicom::FrameDescriptor> frames = Dicom::MultiFrameImageIOD::loadFrames();
		// The base lists frames only when the pixel data holds all of them, so the count is bounded by the data.
		const int n = m_numberOfFrames.isValid() ? m_numberOfFrames.value() : 1;
		if (frames.empty() || n <= 1)
			return frames;
		std::vector<Dicom::FrameDescriptor> copies;
		copies.reserve(size_t(n));
		for (int i = 0; i < n; ++i)
		{
			// Copies differ only in their frame number: a count of 3 gives 0, 1 and 2.
			copies.push_back(frames.front());
			copies.back().frameNumber = i;
		}
		return copies;
	}

	std::vector<Dicom::FrameGroup> DicomSingleFrameConeBeamIOD::sortAndGroupFrames(const std::vector<Dicom::FrameDescriptor>& frames) const
	{
		if (sopClassUid() == s_xRayAngiography)
			return Dicom::MultiFrameImageIOD::sortAndGroupFrames(frames);
		std::vector<std::pair<size_t, double>> order;
		order.reserve(frames.size());
		for (size_t i = 0; i < frames.size(); ++i)
		{
			const auto* owner = dynamic_cast<const DicomSingleFrameConeBeamIOD*>(frames[i].owner);
			if (!owner || !owner->m_positioning.m_primaryAngle.isValid())
			{
				// An empty order is the signal for the loop below to keep the incoming sequence; a
				// partly filled one would be indexed past its end.
				order.clear();
				break;
			}
			order.emplace_back(i, owner->m_positioning.m_primaryAngle.value());
		}
		// Angles 30, 10, 10 give the index order 1, 2, 0.
		std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
		std::vector<Dicom::FrameGroup> groups;
		groups.reserve(frames.size());
		for (size_t k = 0; k < frames.size(); ++k)
			groups.push_back({frames[order.empty() ? k : order[k].first]});
		return groups;
	}

	void DicomSingleFrameConeBeamIOD::loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set)
	{
		Dicom::MultiFrameImageIOD::loadFrameProperties(frame, set);
		if (Utils::isConeBeamData(set))
			m_positioning.loadGeometry(set, frame.indexInSet);
	}
}
