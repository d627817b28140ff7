/*
 * Turns a surface mesh into a float volume whose values fade with distance from the surface, by
 * one curve inside and another outside. update runs the chain: buildGeometry lays out the target
 * and a label image on one grid, computeDistances writes unsigned distances into the target,
 * computeLabels marks the inside, and a last expression replaces the distances in place. That
 * order matters because the target serves first as distance buffer and then as result.
 * m_targetVolume is the set written to, whether the caller's or one made here, and m_status
 * carries the outcome.
 */
#include "simulation/SyntheticCTFromMeshAlgorithm.h"

#include "host/core/Log.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/VersionInfo.h"
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshToLabelMapAlgorithm.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.SyntheticCTFromMesh";
	}

	SyntheticCTFromMeshAlgorithm::SyntheticCTFromMeshAlgorithm(Mesh* mesh, SharedImageSet* target)
		: m_mesh(mesh)
		, m_targetVolume(target)
	{
	}

	SyntheticCTFromMeshAlgorithm::~SyntheticCTFromMeshAlgorithm() = default;

	bool SyntheticCTFromMeshAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		// Counting the items as well as the surfaces refuses a mesh that comes together with other
		// data, which the surface count alone would let through.
		if (data.size() != 1)
			return false;
		const std::vector<Mesh*> meshes = data.getSurfaces();
		if (meshes.size() != 1 || !meshes.front())
			return false;
		if (out)
			*out = new SyntheticCTFromMeshAlgorithm(meshes.front(), nullptr);
		return true;
	}

	void SyntheticCTFromMeshAlgorithm::compute()
	{
		// Without a target no volume exists yet, so the first run goes through setMesh, which also
		// requests a rebuild; later runs find the target that buildGeometry stored.
		if (m_targetVolume)
			update();
		else
			setMesh(m_mesh);
	}

	void SyntheticCTFromMeshAlgorithm::setMesh(Mesh* mesh)
	{
		if (mesh)
		{
			m_mesh = mesh;
			m_rebuild = true;
			update();
			return;
		}
		zeroTarget();
		m_indexImage.reset();
		m_status = Success;
	}

	OwningDataList SyntheticCTFromMeshAlgorithm::takeOutput()
	{
		// Ownership leaves here while m_targetVolume keeps pointing at the same set, so later
		// updates still write into what the caller received.
		return OwningDataList(std::move(m_ownedOutput));
	}

	bool SyntheticCTFromMeshAlgorithm::survivesDataDeletion(const Data* data) const
	{
		if (data && data == m_targetVolume)
			return false;
		return Algorithm::survivesDataDeletion(data);
	}

	void SyntheticCTFromMeshAlgorithm::zeroTarget()
	{
		if (m_targetVolume && !m_targetVolume->empty())
		{
			ImageMath::SetLeaf target(*m_targetVolume);
			target = 0.0;
		}
	}

	int SyntheticCTFromMeshAlgorithm::buildGeometry()
	{
		const double s = p_spacing.value();
		// The negated comparison also catches NaN; infinity passes it and needs the second test.
		if (!(s > 0.0) || !std::isfinite(s))
		{
			Log::log(Log::Error, logCategory, "The spacing must be a positive number of millimetres.");
			return Unusable;
		}
		const Eigen::AlignedBox3d box = m_mesh->bounds();
		if (box.isEmpty())
		{
			Log::log(Log::Error, logCategory, "The mesh has no vertices.");
			return Unusable;
		}
		Eigen::Vector3i dims;
		long long voxels = 1;
		for (int a = 0; a < 3; ++a)
		{
			// Covers the extent plus a margin of about 10 mm in total, shared by both sides
			// because the volume is centred. An extent of 50.3 mm gives 51 + 10 = 61 voxels at 1
			// mm and 17 + 3 = 20 at 3 mm.
			const double n = std::ceil((box.max()[a] - box.min()[a]) / s) + std::trunc(10.0 / s);
			// Tested as a double because the cast to int below could not hold a huge count. A flat
			// extent at a spacing above 10 mm gives 0 + 0 and is refused here.
			if (!(n >= 1.0) || n > double(maxVoxels))
			{
				Log::log(Log::Error, logCategory, "The volume would have no voxels or too many at this spacing.");
				return Unusable;
			}
			dims[a] = int(n);
			// Cannot overflow: the running product and the new factor are each at most 2^27 at
			// this point, so the result stays within 2^54.
			voxels *= dims[a];
			if (voxels > maxVoxels)
			{
				Log::log(Log::Error, logCategory, "The volume would have more than " + std::to_string(maxVoxels) + " voxels at this spacing.");
				return Unusable;
			}
		}

		// A set that exists is emptied and reused, not replaced, so that holders of its pointer
		// see the new volume.
		if (!m_targetVolume)
		{
			m_ownedOutput = std::make_unique<SharedImageSet>();
			m_targetVolume = m_ownedOutput.get();
		}
		else
			m_targetVolume->clear();

		ImageDescriptor d(PixelType::Float, dims);
		d.spacing = Eigen::Vector3d::Constant(s);
		Eigen::Matrix4d matrix = m_mesh->matrix();
		matrix.block<3, 1>(0, 3) = box.center();
		auto volume = std::make_shared<SharedImage>(d);
		volume->setMatrixToWorld(matrix);
		m_targetVolume->add(volume);
		GL::currentTexture(*volume);

		// The distance routine's working image of 32-bit indices; this host's routine keeps its
		// nearest-triangle indices itself, so the image stays on the CPU.
		m_indexImage = std::make_unique<SharedImage>(ImageDescriptor(PixelType::UInt, dims));

		ImageDescriptor labels = d;
		labels.pixelType = PixelType::UByte;
		auto label = std::make_shared<SharedImage>(labels);
		label->setMatrixToWorld(matrix);
		m_labelSet = std::make_unique<SharedImageSet>();
		m_labelSet->add(label);
		return Success;
	}

	// OpenGL 4.3 is the version that brought compute shaders. Distances and labels both ask here
	// and so take the same route.
	bool SyntheticCTFromMeshAlgorithm::useGpuRoute() const { return GL::versionInfo().atLeast(4, 3, 0); }

	bool SyntheticCTFromMeshAlgorithm::computeDistances()
	{
		DistanceVolumeAlgorithm distance(*m_mesh);
		distance.p_spacing.setValue(p_spacing.value());
		distance.p_signedDistance.setValue(false);
		distance.p_normalize.setValue(false);
		SharedImage& target = *m_targetVolume->get(0);
		if (useGpuRoute())
			return distance.computeDistanceVolumeGPU(*m_mesh, m_indexImage.get(), target, false, true, std::nullopt);

		distance.p_useGpu.setValue(false);
		distance.compute();
		OwningDataList output = distance.takeOutput();
		std::unique_ptr<SharedImageSet> own = output.extractFirst<SharedImageSet>(Data::Kind::ImageSet);
		if (!Algorithm::isSuccess(distance.status()) || !own || own->empty())
			return false;
		// Resample the distances onto the target's grid in world coordinates: trilinear, clamped
		// to the edge of the distance volume.
		SharedImage& source = *own->get(0);
		const auto* in = TypedImage<float>::cast(source.mem());
		auto* out = TypedImage<float>::cast(target.mem());
		if (!in || !out)
			return false;
		const ImageDescriptor& sd = source.descriptor();
		const ImageDescriptor& td = target.descriptor();
		// Read from right to left: target voxel to world, then world to source voxel, so the two
		// grids may differ in size, spacing and position.
		const Eigen::Matrix4d toSource = source.descriptorWorld().worldToPixelMatrix() * target.descriptorWorld().pixelToWorldMatrix();
		auto sample = [&](int x, int y, int z) {
			x = std::clamp(x, 0, sd.width - 1);
			y = std::clamp(y, 0, sd.height - 1);
			z = std::clamp(z, 0, sd.slices - 1);
			return double((*in)[sd.index(x, y, z)]);
		};
#pragma omp parallel for
		for (int z = 0; z < td.slices; ++z)
			for (int y = 0; y < td.height; ++y)
				for (int x = 0; x < td.width; ++x)
				{
					const Eigen::Vector3d p = (toSource * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
					// Floor, not a plain cast, keeps the weights within 0 to 1 below zero as well:
					// -0.3 gives cell -1 and weight 0.7, whereas truncation would give cell 0 and
					// weight -0.3.
					const Eigen::Vector3d f = p.array().floor();
					const Eigen::Vector3d w = p - f;
					const int x0 = int(f.x()), y0 = int(f.y()), z0 = int(f.z());
					double v = 0.0;
					for (int c = 0; c < 8; ++c)
					{
						// The three bits of c pick one of the eight cell corners: c = 5 is dx 1,
						// dy 0, dz 1.
						const int dx = c & 1, dy = (c >> 1) & 1, dz = (c >> 2) & 1;
						const double weight = (dx ? w.x() : 1.0 - w.x()) * (dy ? w.y() : 1.0 - w.y()) * (dz ? w.z() : 1.0 - w.z());
						v += weight * sample(x0 + dx, y0 + dy, z0 + dz);
					}
					(*out)[td.index(x, y, z)] = float(v);
				}
		target.setDirtyMem();
		return true;
	}

	bool SyntheticCTFromMeshAlgorithm::computeLabels()
	{
		MeshToLabelMapAlgorithm labels(*m_mesh, m_labelSet.get());
		if (useGpuRoute())
			return labels.computeGPU(*m_labelSet, nullptr);
		labels.p_useGpu.setValue(false);
		labels.compute();
		OwningDataList output = labels.takeOutput();
		std::unique_ptr<SharedImageSet> made = output.extractFirst<SharedImageSet>(Data::Kind::ImageSet);
		if (!Algorithm::isSuccess(labels.status()) || !made || made->empty())
			return false;
		// The CPU route delivers a set of its own, which takes the place of the one from
		// buildGeometry; the GPU route works on that one directly.
		m_labelSet = std::move(made);
		return true;
	}

	void SyntheticCTFromMeshAlgorithm::update()
	{
		if (!m_mesh)
		{
			zeroTarget();
			return;
		}
		// Set before the work starts, so that each early return below leaves a failure behind
		// unless it stores a status of its own.
		m_status = Error;
		// A target given at construction has no working images yet: they are made as after setMesh.
		if (m_rebuild || !m_targetVolume || m_targetVolume->empty() || !m_labelSet)
			if (const int built = buildGeometry(); built != Success)
			{
				m_status = built;
				return;
			}
		if (!computeDistances())
		{
			Log::log(Log::Error, logCategory, "The distance volume of the mesh could not be computed.");
			return;
		}
		if (!computeLabels())
		{
			Log::log(Log::Error, logCategory, "The label map of the mesh could not be computed.");
			return;
		}
		ImageMath::SetLeaf v(*m_targetVolume);
		const ImageMath::ConstSetLeaf label(m_labelSet.get());
		const double ki = p_insideDecay, k1 = p_firstOutsideDecay, a1 = p_firstOutsideAmplitude, k2 = p_secondOutsideDecay, a2 = p_secondOutsideAmplitude;
		// Reads the distances from v and overwrites them with the result. With the default
		// parameters a voxel 2 mm inside gets exp(-1) = 0.37 and one 2 mm outside about 0.2
		// exp(-0.4) = 0.13, the fast first term having vanished; at the surface the two sides
		// approach 1 and 1.2.
		const bool written = v.assign(ImageMath::select(label > 0.0, (-ki * v).exp(), a1 * (-k1 * v).exp() + a2 * (-k2 * v).exp()));
		if (!written)
		{
			Log::log(Log::Error, logCategory, "The volume could not be computed from the distances.");
			return;
		}
		m_status = Success;
	}
}
