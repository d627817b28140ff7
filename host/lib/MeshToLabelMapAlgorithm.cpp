/*
 * Turns a closed mesh into a label image by asking MeshGrid which voxel centres lie inside.
 * compute builds the grid, from the reference's first image or around the mesh's bounds, fills a
 * new image and keeps it until takeOutput; computeGPU fills an image the caller already has. Both
 * go through fill, which checks the pixel format and size before it writes.
 */
#include "host/lib/MeshToLabelMapAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshGrid.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	namespace
	{
		constexpr const char* logCategory = "MeshToLabelMapAlgorithm";
		constexpr std::int64_t maxVoxels = std::int64_t(1) << 28;

		bool fill(const Mesh& mesh, SharedImage& target)
		{
			const ImageDescriptor& d = target.descriptor();
			auto* typed = TypedImage<std::uint8_t>::cast(target.mem());
			// Checked before MeshGrid runs, because the labels need one byte per voxel on top of
			// the image itself.
			if (!typed || d.channels != 1 || d.size() > maxVoxels)
			{
				Log::log(Log::Error, logCategory, "A label map needs an image of one unsigned 8-bit channel, not " + d.toString() + ".");
				return false;
			}
			const std::vector<std::uint8_t> labels = MeshGrid(mesh, target.descriptorWorld()).insideLabels();
			std::copy(labels.begin(), labels.end(), typed->data());
			target.setDirtyMem();
			return true;
		}
	}

	MeshToLabelMapAlgorithm::MeshToLabelMapAlgorithm(const Mesh& mesh, const SharedImageSet* reference)
		: m_mesh(mesh)
		, m_reference(reference)
	{
	}

	MeshToLabelMapAlgorithm::~MeshToLabelMapAlgorithm() = default;

	void MeshToLabelMapAlgorithm::compute()
	{
		// Stays Error until the last line, so the early return after a failed allocation or fill
		// reports a failure.
		m_status = Error;
		ImageDescriptorWorld grid;
		if (m_reference && m_reference->get(0))
		{
			grid = m_reference->get(0)->descriptorWorld();
			// Size and placement stay those of the reference; only the pixel format changes. Shift
			// 0 and scale 1 make the stored 0 and 1 read as 0 and 1.
			grid.descriptor.pixelType = PixelType::UByte;
			grid.descriptor.channels = 1;
			grid.descriptor.shift = 0.0;
			grid.descriptor.scale = 1.0;
		}
		else
		{
			const Eigen::AlignedBox3d box = m_mesh.bounds();
			if (box.isEmpty())
			{
				Log::log(Log::Error, logCategory, "The mesh has no vertices.");
				m_status = Unusable;
				return;
			}
			const Eigen::Vector3d size = box.sizes();
			// Rounding up and adding two voxels leaves a margin around the mesh: an extent of 10.2
			// mm gives 11 + 2 = 13 voxels, and a flat extent of 0 still gives 2.
			grid.descriptor = ImageDescriptor(PixelType::UByte, int(std::ceil(size.x())) + 2, int(std::ceil(size.y())) + 2, int(std::ceil(size.z())) + 2);
			// The box is in the mesh's own coordinates, so the shift to its centre applies first
			// and the mesh's matrix second.
			grid.matrixToWorld = m_mesh.matrix() * Eigen::Affine3d(Eigen::Translation3d(box.center())).matrix();
		}
		auto image = std::make_shared<SharedImage>(grid.descriptor);
		image->setMatrixToWorld(grid.matrixToWorld);
		if (!image->mem() || !fill(m_mesh, *image))
			return;
		m_output = std::make_unique<SharedImageSet>();
		m_output->add(image);
		m_output->setModality(Data::Modality::Label);
		m_output->setName(m_mesh.name() + " label map");
		m_status = Success;
	}

	OwningDataList MeshToLabelMapAlgorithm::takeOutput()
	{
		return OwningDataList(std::move(m_output));
	}

	bool MeshToLabelMapAlgorithm::computeGPU(SharedImageSet& labels, const void* expression)
	{
		if (expression)
		{
			Log::log(Log::Error, logCategory, "Label maps through an expression are not supported.");
			return false;
		}
		if (!labels.get(0))
		{
			Log::log(Log::Error, logCategory, "The label set has no image.");
			return false;
		}
		return fill(m_mesh, *labels.get(0));
	}
}
