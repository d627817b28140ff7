/*
 * Applies one of three operations to the frames of a set that it refers to but does not own, so
 * the set must outlive this object. The operation and its options are set first, then compute
 * drops the previous output and dispatches. Crop and float conversion prepare all new pixels
 * before they touch a frame, while the same-shape operation leaves the set alone and builds
 * m_output for takeOutput.
 */
#include "host/lib/BasicImageProcessing.h"

#include "host/core/Log.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	BasicImageProcessing::BasicImageProcessing(SharedImageSet& set)
		: m_set(set)
	{
	}

	void BasicImageProcessing::setCropParameters(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		m_lower = lower;
		m_upper = upper;
	}

	BasicImageProcessing::~BasicImageProcessing() = default;

	// Moving out leaves m_output null, so a second call gives null until another compute makes a
	// set.
	std::unique_ptr<SharedImageSet> BasicImageProcessing::takeOutput() { return std::move(m_output); }

	bool BasicImageProcessing::compute()
	{
		m_output.reset();
		if (m_operation == NewSameShape)
			return makeSameShape();
		if (m_operation == ConvertToFloat)
			return convertToFloat();
		if (m_operation != Crop)
		{
			Log::log(Log::Error, "BasicImageProcessing", "Unknown operation " + std::to_string(m_operation));
			return false;
		}
		if ((m_lower.array() < 0).any() || (m_upper.array() < 0).any())
		{
			Log::log(Log::Error, "BasicImageProcessing", "Crop bounds must not be negative");
			return false;
		}
		// Every frame is cropped first, then replaced: a refusal leaves the whole set as it was.
		std::vector<std::unique_ptr<MemImage>> cropped;
		for (int i = 0; i < m_set.size(); ++i)
		{
			const MemImage* image = m_set.get(i)->mem();
			if (!image)
			{
				Log::log(Log::Error, "BasicImageProcessing", "A frame has no contents");
				return false;
			}
			const Eigen::Vector3i size(image->width(), image->height(), image->slices());
			// With size 100, lower 10 and upper 30 the extent is 60; bounds of 40 and 60 leave 0
			// and are refused.
			const Eigen::Vector3i extent = size - m_lower - m_upper;
			if ((extent.array() < 1).any())
			{
				Log::log(Log::Error, "BasicImageProcessing", "Crop bounds leave nothing of frame " + std::to_string(i));
				return false;
			}
			cropped.push_back(ImageProcessing::createCropped(*image, extent, m_lower));
			if (!cropped.back())
				return false;
		}
		for (int i = 0; i < m_set.size(); ++i)
		{
			SharedImage& frame = *m_set.get(i);
			// The centre of the kept box moves by half the difference of the bounds: with size
			// 100, lower 10 and upper 30 it goes from 50 to 40, which is (10 - 30) / 2 = -10
			// voxels, then scaled by the spacing.
			const Eigen::Vector3d shift = 0.5 * (m_lower - m_upper).cast<double>().cwiseProduct(frame.descriptor().spacing);
			Eigen::Matrix4d matrix = frame.matrixToWorld();
			// The shift runs along the frame's own axes, so the upper 3x3 block turns it into
			// world directions before it joins the translation.
			matrix.block<3, 1>(0, 3) += matrix.block<3, 3>(0, 0) * shift;
			frame.assign(std::move(cropped[size_t(i)]));
			frame.setMatrixToWorld(matrix);
		}
		return true;
	}

	bool BasicImageProcessing::makeSameShape()
	{
		if (!m_createNew)
		{
			Log::log(Log::Error, "BasicImageProcessing", "Operation 17 makes a new set only");
			return false;
		}
		auto output = std::make_unique<SharedImageSet>();
		output->setModality(m_set.modality());
		for (int i = 0; i < m_set.size(); ++i)
		{
			const SharedImage& frame = *m_set.get(i);
			ImageDescriptor d = frame.descriptor();
			d.pixelType = PixelType::Float;
			d.shift = 0.0;
			d.scale = 1.0;
			auto image = std::make_shared<SharedImage>(d);
			// A width other than the requested one means the image was not made as asked; the
			// partial set is dropped and m_output stays null.
			if (image->descriptor().width != d.width)
				return false;
			image->setMatrixToWorld(frame.matrixToWorld());
			output->add(std::move(image));
		}
		m_output = std::move(output);
		return true;
	}

	bool BasicImageProcessing::convertToFloat()
	{
		// A slot left null marks a frame that needs no change, and the last loop skips it.
		std::vector<std::unique_ptr<MemImage>> converted(static_cast<size_t>(m_set.size()));
		for (int i = 0; i < m_set.size(); ++i)
		{
			const MemImage* image = m_set.get(i) ? m_set.get(i)->mem() : nullptr;
			if (!image)
			{
				Log::log(Log::Error, "BasicImageProcessing", "A frame has no contents");
				return false;
			}
			const ImageDescriptor& d = image->descriptor();
			if (d.pixelType == PixelType::Float && d.shift == 0.0 && d.scale == 1.0)
				continue;
			ImageDescriptor od = d;
			od.pixelType = PixelType::Float;
			od.shift = 0.0;
			od.scale = 1.0;
			auto out = MemImage::create(od);
			if (!out)
				return false;
			const std::int64_t n = d.elementCount();
			// The old mapping is folded into the values here, which is why the new descriptor must
			// carry shift 0 and scale 1.
			for (std::int64_t e = 0; e < n; ++e)
				out->setValueAt(e, d.storageToOriginal(image->valueAt(e)));
			converted[size_t(i)] = std::move(out);
		}
		for (int i = 0; i < m_set.size(); ++i)
			if (converted[size_t(i)])
				m_set.get(i)->assign(std::move(converted[size_t(i)]));
		return true;
	}
}
