/*
 * Runs OpenCV morphology over the frames of an image set, either on a 0/1 mask or on the pixel
 * values themselves. compute checks the settings and all frames first, builds one structuring
 * element for the whole set, then copies each frame into a cv::Mat, filters it and passes the
 * result to store. store writes back through a callback, so both modes share the choice between
 * overwriting the frame and appending a new one.
 */
#include "host/lib/MorphologicalOperationsAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "MorphologicalOperationsAlgorithm";

		cv::Mat structuringElement(int size, int distanceMode)
		{
			// The side is always odd, so the element has a centre pixel: sizes 4 and 5 both give 5
			// x 5.
			const int half = size / 2;
			cv::Mat element(2 * half + 1, 2 * half + 1, CV_8U, cv::Scalar(1));
			if (distanceMode == MorphologicalOperationsAlgorithm::Euclidean)
				for (int y = -half; y <= half; ++y)
					for (int x = -half; x <= half; ++x)
						element.at<std::uint8_t>(y + half, x + half) = 4 * (x * x + y * y) <= size * size ? 1 : 0;
			return element;
		}

		bool supported(const MemImage* mem)
		{
			return mem && mem->slices() == 1 && mem->channels() == 1 && (mem->pixelType() == PixelType::UByte || mem->pixelType() == PixelType::Float);
		}
	}

	MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet& images)
		: m_images(images)
	{
	}

	MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

	void MorphologicalOperationsAlgorithm::compute()
	{
		m_status = Error;
		// The range check on the operation also protects the index into cvOperation below.
		if (m_operation < Dilation || m_operation > Closing || m_size < 0 || (m_distanceMode != Chessboard && m_distanceMode != Euclidean))
		{
			Log::log(Log::Error, s_category,
				"Unusable settings: operation " + std::to_string(m_operation) + ", size " + std::to_string(m_size) + ", distance mode " + std::to_string(m_distanceMode));
			m_status = Unusable;
			return;
		}
		// All frames are checked before any is processed, so an unsupported one cannot leave an
		// in-place set half changed.
		for (int i = 0; i < m_images.size(); ++i)
			if (!supported(m_images.mem(i)))
			{
				Log::log(Log::Error, s_category, "Frame " + std::to_string(i) + " is not a single-channel 2D image of 8-bit or float pixels");
				m_status = Unusable;
				return;
			}

		auto output = m_inPlace ? nullptr : std::make_unique<SharedImageSet>();
		const cv::Mat element = structuringElement(m_size, m_distanceMode);
		// Indexed by Operation, so the order must follow the enum's values 0 to 3.
		const int cvOperation[] = {cv::MORPH_DILATE, cv::MORPH_ERODE, cv::MORPH_OPEN, cv::MORPH_CLOSE};
		for (int i = 0; i < m_images.size(); ++i)
		{
			MemImage* mem = m_images.mem(i);
			if (m_greyValue)
			{
				cv::Mat values(mem->height(), mem->width(), CV_32F);
				for (int y = 0; y < mem->height(); ++y)
					for (int x = 0; x < mem->width(); ++x)
						values.at<float>(y, x) = static_cast<float>(mem->valueAt(mem->index(x, y, 0)));
				cv::Mat result;
				cv::morphologyEx(values, result, cvOperation[m_operation], element, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
				store(i, [&](int x, int y) { return double(result.at<float>(y, x)); }, output.get());
				continue;
			}
			cv::Mat binary(mem->height(), mem->width(), CV_8U);
			for (int y = 0; y < mem->height(); ++y)
				for (int x = 0; x < mem->width(); ++x)
				{
					const double v = mem->valueAt(mem->index(x, y, 0));
					// NaN compares unequal to 0, so without the explicit test it would become
					// foreground.
					binary.at<std::uint8_t>(y, x) = v != 0.0 && !std::isnan(v) ? 1 : 0;
				}
			cv::Mat result;
			// Outside the image: background for dilation, foreground for erosion (the defaults).
			cv::morphologyEx(binary, result, cvOperation[m_operation], element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

			store(i, [&](int x, int y) { return result.at<std::uint8_t>(y, x) ? 1.0 : 0.0; }, output.get());
		}
		if (output)
			m_output = std::move(output);
		m_status = Success;
	}

	void MorphologicalOperationsAlgorithm::store(int i, const std::function<double(int, int)>& value, SharedImageSet* output)
	{
		MemImage* mem = m_images.mem(i);
		// Cloning gives the new frame the source's size and pixel type; each pixel is then
		// overwritten.
		std::unique_ptr<MemImage> copy = m_inPlace ? nullptr : mem->clone();
		MemImage* target = m_inPlace ? mem : copy.get();
		for (int y = 0; y < target->height(); ++y)
			for (int x = 0; x < target->width(); ++x)
				target->setValueAt(target->index(x, y, 0), value(x, y));
		if (m_inPlace)
			m_images.get(i)->setDirtyMem();
		else
		{
			auto frame = std::make_shared<SharedImage>(std::move(copy));
			// The placement belongs to the SharedImage, not to the cloned pixels, so it has to be
			// carried over separately.
			frame->setMatrixToWorld(m_images.get(i)->matrixToWorld());
			output->add(std::move(frame));
		}
	}

	OwningDataList MorphologicalOperationsAlgorithm::takeOutput()
	{
		// release leaves m_output null, so the result can be taken once per compute.
		return OwningDataList(std::unique_ptr<Data>(m_output.release()));
	}
}
