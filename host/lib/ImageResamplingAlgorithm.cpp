#include "host/lib/ImageResamplingAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "ImageResamplingAlgorithm";

		bool usable(const SharedImage* frame)
		{
			return frame && frame->mem() && frame->descriptor().isValid();
		}

		/// Original intensity of channel c at pixel position p, multilinear, 0 outside.
		double sampleOriginal(const MemImage& image, const Eigen::Vector3d& p, int c)
		{
			const ImageDescriptor& d = image.descriptor();
			const int size[3] = {d.width, d.height, d.slices};
			std::int64_t lower[3];
			double fraction[3];
			for (int a = 0; a < 3; ++a)
			{
				if (size[a] == 1)
				{
					// A single voxel along an axis covers half a voxel either side of its centre.
					if (std::abs(p[a]) > 0.5)
						return 0.0;
					lower[a] = 0;
					fraction[a] = 0.0;
					continue;
				}
				if (!(p[a] >= -0.5 && p[a] <= size[a] - 0.5))
					return 0.0;
				const double g = std::clamp(p[a], 0.0, double(size[a] - 1));
				lower[a] = std::min<std::int64_t>(std::int64_t(std::floor(g)), size[a] - 2);
				fraction[a] = g - double(lower[a]);
			}
			double sum = 0.0;
			for (int corner = 0; corner < 8; ++corner)
			{
				double weight = 1.0;
				std::int64_t q[3];
				for (int a = 0; a < 3; ++a)
				{
					const int step = (corner >> a) & 1;
					if (size[a] == 1 && step)
					{
						weight = 0.0;
						break;
					}
					weight *= step ? fraction[a] : 1.0 - fraction[a];
					q[a] = lower[a] + step;
				}
				if (weight != 0.0)
					sum += weight * d.storageToOriginal(image.valueAt(d.index(q[0], q[1], q[2], c)));
			}
			return sum;
		}

		void store(MemImage& out, std::int64_t index, double original)
		{
			double v = out.descriptor().originalToStorage(original);
			if (out.pixelType() != PixelType::Float && out.pixelType() != PixelType::Double && out.pixelType() != PixelType::HFloat)
				v = std::nearbyint(v);
			out.setValueAt(index, v);
		}
	}

	ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet* input)
		: m_input(input)
	{
	}

	ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

	bool ImageResamplingAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* set = DataList::matching<SharedImageSet>(data.get(0), Data::Kind::ImageSet);
		if (!set)
			return false;
		if (out)
			*out = new ImageResamplingAlgorithm(set);
		return true;
	}

	void ImageResamplingAlgorithm::setBinning(const Eigen::Vector3i& factors)
	{
		p_binning.setValue(factors);
		m_mode = Mode::Binning;
	}

	void ImageResamplingAlgorithm::setTargetSpacing(double spacing)
	{
		m_spacing = spacing;
		m_mode = Mode::Isotropic;
	}

	void ImageResamplingAlgorithm::setTargetDescriptors(std::vector<ImageDescriptorWorld> descriptors)
	{
		m_descriptors = std::move(descriptors);
		m_mode = Mode::Descriptors;
	}

	std::unique_ptr<SharedImage> ImageResamplingAlgorithm::resample(const SharedImage& frame, const ImageDescriptorWorld& target)
	{
		const MemImage* in = frame.mem();
		if (!in || !target.descriptor.isValid())
			return nullptr;
		auto out = MemImage::create(target.descriptor);
		if (!out)
			return nullptr;
		const ImageDescriptor& od = out->descriptor();
		const int channels = std::min(od.channels, in->channels());
		// Output pixel to input pixel, in one matrix.
		const Eigen::Matrix4d map = frame.descriptorWorld().worldToPixelMatrix() * target.pixelToWorldMatrix();
		MemImage& o = *out;
#pragma omp parallel for schedule(static)
		for (int z = 0; z < od.slices; ++z)
			for (int y = 0; y < od.height; ++y)
				for (int x = 0; x < od.width; ++x)
				{
					const Eigen::Vector3d p = (map * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					for (int c = 0; c < od.channels; ++c)
						store(o, od.index(x, y, z, c), c < channels ? sampleOriginal(*in, p, c) : 0.0);
				}
		auto result = std::make_unique<SharedImage>(std::move(out));
		result->setMatrixToWorld(target.matrixToWorld);
		return result;
	}

	std::unique_ptr<SharedImage> ImageResamplingAlgorithm::bin(const SharedImage& frame, const Eigen::Vector3i& factors)
	{
		const MemImage* in = frame.mem();
		if (!in || (factors.array() < 1).any())
			return nullptr;
		const ImageDescriptor& id = in->descriptor();
		const Eigen::Vector3i size = id.dimensions();
		const Eigen::Vector3i kept = size.cwiseQuotient(factors);
		if ((kept.array() < 1).any())
			return nullptr;
		ImageDescriptor od = id;
		od.setDimensions(kept);
		od.spacing = id.spacing.cwiseProduct(factors.cast<double>());
		auto out = MemImage::create(od);
		if (!out)
			return nullptr;
		MemImage& o = *out;
		const double count = double(factors.prod());
#pragma omp parallel for schedule(static)
		for (int z = 0; z < kept.z(); ++z)
			for (int y = 0; y < kept.y(); ++y)
				for (int x = 0; x < kept.x(); ++x)
					for (int c = 0; c < od.channels; ++c)
					{
						double sum = 0.0;
						for (int k = 0; k < factors.z(); ++k)
							for (int j = 0; j < factors.y(); ++j)
								for (int i = 0; i < factors.x(); ++i)
									sum += id.storageToOriginal(in->valueAt(id.index(x * factors.x() + i, y * factors.y() + j, z * factors.z() + k, c)));
						store(o, od.index(x, y, z, c), sum / count);
					}
		// The kept blocks' centre moves by half of the dropped voxels towards the low end.
		const Eigen::Vector3d shift = 0.5 * (kept.cwiseProduct(factors) - size).cast<double>().cwiseProduct(id.spacing);
		Eigen::Matrix4d matrix = frame.matrixToWorld();
		matrix.block<3, 1>(0, 3) += matrix.block<3, 3>(0, 0) * shift;
		auto result = std::make_unique<SharedImage>(std::move(out));
		result->setMatrixToWorld(matrix);
		return result;
	}

	void ImageResamplingAlgorithm::compute()
	{
		m_status = Unusable;
		m_output.reset();
		if (!m_input)
		{
			Log::log(Log::Error, s_category, "No input image set");
			return;
		}
		if (m_mode == Mode::Binning && (p_binning.value().array() < 1).any())
		{
			Log::log(Log::Error, s_category, "Binning factors must be at least 1");
			return;
		}
		if (m_mode == Mode::Isotropic && !(m_spacing > 0.0 && std::isfinite(m_spacing)))
		{
			Log::log(Log::Error, s_category, "The target spacing must be positive");
			return;
		}
		if (m_mode == Mode::Descriptors && m_descriptors.size() != 1 && int(m_descriptors.size()) != m_input->size())
		{
			Log::log(Log::Error, s_category,
				std::to_string(m_descriptors.size()) + " target descriptors for " + std::to_string(m_input->size()) + " frames");
			return;
		}
		// Every frame is made first, so that a refusal leaves the input as it was.
		std::vector<std::shared_ptr<SharedImage>> frames;
		for (int i = 0; i < m_input->size(); ++i)
		{
			const SharedImage* frame = m_input->get(i);
			if (!usable(frame))
			{
				Log::log(Log::Error, s_category, "Frame " + std::to_string(i) + " has no usable contents");
				return;
			}
			std::unique_ptr<SharedImage> made;
			switch (m_mode)
			{
			case Mode::Binning:
				made = bin(*frame, p_binning.value());
				break;
			case Mode::Isotropic:
			{
				const ImageDescriptor& d = frame->descriptor();
				ImageDescriptorWorld target(d, frame->matrixToWorld());
				Eigen::Vector3i size = d.dimensions();
				for (int a = 0; a < 3; ++a)
					if (size[a] > 1)
					{
						size[a] = std::max(1, int(std::lround(size[a] * d.spacing[a] / m_spacing)));
						target.descriptor.spacing[a] = m_spacing;
					}
				target.descriptor.setDimensions(size);
				made = resample(*frame, target);
				break;
			}
			case Mode::Descriptors:
				made = resample(*frame, m_descriptors[m_descriptors.size() == 1 ? 0 : size_t(i)]);
				break;
			}
			if (!made)
			{
				Log::log(Log::Error, s_category, "Frame " + std::to_string(i) + " could not be resampled");
				return;
			}
			frames.emplace_back(std::move(made));
		}
		if (p_inPlace.value())
			for (int i = 0; i < m_input->size(); ++i)
				m_input->replace(i, frames[size_t(i)]);
		else
		{
			m_output = std::make_unique<SharedImageSet>();
			m_output->setModality(m_input->modality());
			for (auto& frame : frames)
				m_output->add(frame);
			m_output->setSelection(m_input->selection());
		}
		m_status = Success;
	}

	OwningDataList ImageResamplingAlgorithm::takeOutput()
	{
		return OwningDataList(std::unique_ptr<Data>(m_output.release()));
	}
}
