#include "host/lib/ImageResamplingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/MemImage.h"
#include "host/lib/PixelType.h"
#include "host/lib/SharedImageSet.h"

#include <cmath>

namespace Kestrion
{
	namespace
	{
		std::unique_ptr<MemImage> binned(const MemImage& in, const Eigen::Vector3i& factors)
		{
			const ImageDescriptor& d = in.descriptor();
			const Eigen::Vector3i f = factors.cwiseMin(Eigen::Vector3i(d.width, d.height, d.slices));
			ImageDescriptor out = d;
			out.width = d.width / f.x();
			out.height = d.height / f.y();
			out.slices = d.slices / f.z();
			out.spacing = d.spacing.cwiseProduct(f.cast<double>());
			auto image = MemImage::create(out);
			if (!image)
				return nullptr;
			const bool integer = isIntegerPixelType(d.pixelType);
			const double count = double(f.prod());
#pragma omp parallel for
			for (int z = 0; z < out.slices; ++z)
				for (int y = 0; y < out.height; ++y)
					for (int x = 0; x < out.width; ++x)
						for (int c = 0; c < d.channels; ++c)
						{
							double sum = 0.0;
							for (int k = 0; k < f.z(); ++k)
								for (int j = 0; j < f.y(); ++j)
									for (int i = 0; i < f.x(); ++i)
										sum += in.valueAt(in.index(x * f.x() + i, y * f.y() + j, z * f.z() + k, c));
							const double mean = sum / count;
							image->setValueAt(image->index(x, y, z, c), integer ? std::round(mean) : mean);
						}
			return image;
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
		auto* set = dynamic_cast<SharedImageSet*>(data.get(0));
		if (!set || set->empty())
			return false;
		if (out)
			*out = new ImageResamplingAlgorithm(set);
		return true;
	}

	void ImageResamplingAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		p->param("binning", m_binning);
		p->param("inPlace", m_inPlace);
	}

	void ImageResamplingAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("binning", m_binning);
		p->setParam("inPlace", m_inPlace);
	}

	void ImageResamplingAlgorithm::compute()
	{
		m_status = Error;
		m_output.reset();
		if (!m_input || m_input->empty())
			return;
		if ((m_binning.array() < 1).any())
		{
			Log::log(Log::Error, "ImageResamplingAlgorithm", "Binning factors must be at least 1");
			m_status = Unusable;
			return;
		}
		std::vector<std::unique_ptr<MemImage>> images;
		for (int i = 0; i < m_input->size(); ++i)
		{
			const MemImage* mem = m_input->get(i)->mem();
			images.push_back(mem ? binned(*mem, m_binning) : nullptr);
			if (!images.back())
				return;
		}
		SharedImageSet* target = m_input;
		if (!m_inPlace)
		{
			m_output = m_input->clone();
			target = m_output.get();
		}
		for (int i = 0; i < target->size(); ++i)
		{
			SharedImage& frame = *target->get(i);
			// The first block's corner stays where the first voxel's corner was.
			const ImageDescriptor& before = frame.descriptor();
			const Eigen::Vector3d oldCentre = 0.5 * before.spacing.cwiseProduct(Eigen::Vector3d(before.width, before.height, before.slices));
			const ImageDescriptor& after = images[size_t(i)]->descriptor();
			const Eigen::Vector3d newCentre = 0.5 * after.spacing.cwiseProduct(Eigen::Vector3d(after.width, after.height, after.slices));
			Eigen::Matrix4d matrix = frame.matrixToWorld();
			matrix.block<3, 1>(0, 3) += matrix.block<3, 3>(0, 0) * (newCentre - oldCentre);
			frame.assign(std::move(images[size_t(i)]));
			frame.setMatrixToWorld(matrix);
		}
		m_status = Success;
	}

	OwningDataList ImageResamplingAlgorithm::takeOutput() { return OwningDataList(std::move(m_output)); }
}
