// Rendering of the simulated frames and their photon noise.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "host/core/Log.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Limits.h"
#include "host/gl/Texture.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlConeBeamForward.h"
#include "simulation/ConeBeamSimulation.h"

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.ConeBeamSimulation";
		/// Frames between two waits for the GPU (and progress updates).
		constexpr int framesPerWait = 10;
	}

	std::shared_ptr<SharedImage> ConeBeamSimulation::newFrame() const
	{
		ImageDescriptor d(p_dataType.value(), p_width.value(), p_height.value());
		// The detector's pixel size, for whoever measures in the frames.
		if (m_geometry.detSizeX > 0.0 && m_geometry.detSizeY > 0.0)
			d.spacing = Eigen::Vector3d(m_geometry.detSizeX / d.width, m_geometry.detSizeY / d.height, 1.0);
		return std::make_shared<SharedImage>(d);
	}

	bool ConeBeamSimulation::updateProjections(Progress* progress)
	{
		m_cancelled = false;
		if (!m_renderTarget)
			return true;
		SharedImageSet& target = *m_renderTarget;
		if (!ConeBeamMetadata::get(target))
			Utils::makeConeBeamData(target);
		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(target);
		metadata.geometry() = m_geometry;
		const ConeBeamGeometry& g = metadata.geometry();
		if (m_projections)
			if (const auto* detector = DetectorPropertiesDataComponent::get(*m_projections))
				DetectorPropertiesDataComponent::getOrCreate(target) = *detector;

		const int frames = p_frames.value();
		Progress::Task task(progress, "Creating projections...", frames);
		GL::Texture* volume = GL::currentTexture(m_volume);
		if (!volume)
		{
			Log::log(Log::Error, logCategory, "The volume cannot be rendered on the GPU.");
			return false;
		}
		GlConeBeamForward renderer(*volume);
		if (!renderer.hasPrograms())
			return false;
		renderer.setUseFanBeam(g.useFanBeam, g.detSizeY);
		const bool photonCount = p_projType.value() == PhotonCount;
		renderer.scale = p_scaling.value();
		renderer.i0 = photonCount ? p_i0.value() : 0.0;
		renderer.physicalUnits = p_physicalUnits.value();

		const double dt = p_duration.value() / double(frames);
		for (int n = 0; n < frames; ++n)
		{
			if (n % framesPerWait == 0)
			{
				GL::finish();
				task.setCurrentStep(n);
				if (task.wasCancelled())
				{
					m_cancelled = true;
					break;
				}
			}
			// Row 0 of a frame is the top of the detector, as the set's geometry has it for every
			// reader; the renderer fills row 0 from the bottom of clip space, so y is turned over.
			const Eigen::Matrix4d matrix = g.matrixWorldToNormalizedImage(n, frames) * m_volume.matrixToWorld();
			if (target.size() <= n)
				target.add(newFrame());
			SharedImage& frame = *target.get(n);
			GL::Texture* output = GL::currentTexture(frame);
			if (!output)
			{
				Log::log(Log::Error, logCategory,
					"Frame " + std::to_string(n + 1) + " of " + std::to_string(p_width.value()) + " x " + std::to_string(p_height.value()) + " pixels cannot be made on the GPU.");
				return false;
			}
			GL::Texture* difference = nullptr;
			if (p_subtract.value() && m_projections && n < m_projections->size())
				difference = GL::currentTexture(*m_projections->get(n));
			renderer.compute(output, matrix, difference);
			frame.setDirtyGl();
			if (p_streamProj.value())
			{
				// Only the frame being rendered keeps GPU memory.
				frame.mem();
				frame.setGl(nullptr);
			}
			if (dt > 0.0)
				target.setTimestamp(n, n * dt);
		}
		GL::finish();

		metadata.p_globalScaling.setValue(p_scaling.value());
		metadata.p_i0.setValue(photonCount ? p_i0.value() : 0.0);
		return !(photonCount && p_addPoissonNoise.value()) || addNoise(target);
	}

	bool ConeBeamSimulation::addNoise(SharedImageSet& target)
	{
		m_noiseFilter = std::make_unique<GlFilterSet>(target, GlFilterSet::noiseFilterKind, nullptr);
		auto* noise = dynamic_cast<GlNoiseFilter*>(m_noiseFilter->filter());
		if (!noise)
		{
			Log::log(Log::Error, logCategory, "Photon noise cannot be added: there is no noise filter.");
			return false;
		}
		noise->setMode(GlNoiseFilter::Poisson);
		noise->setSeed(p_randomSeed.value());
		// Floating-point frames hold intensities up to i0, integer frames counts of their type.
		if (int(p_dataType.value()) > int(PixelType::UInt))
			noise->noiseStrength = 1.0 / (65535.0 * p_i0.value());
		if (!m_noiseFilter->filterAll())
		{
			Log::log(Log::Error, logCategory, "Photon noise could not be added.");
			return false;
		}
		OwningDataList output = m_noiseFilter->takeOutput();
		auto noisy = output.extractFirst<SharedImageSet>();
		if (!noisy)
		{
			Log::log(Log::Error, logCategory, "Photon noise could not be added: the noise filter gave no frames.");
			return false;
		}
		const int n = std::min(target.size(), noisy->size());
		for (int i = 0; i < n; ++i)
			target.replace(i, noisy->getShared(i));
		return true;
	}
}
