// The run of the spectral X-ray simulation.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/GeometryGenerator.h"
#include "data/PerFrameGeometry.h"
#include "geometry/MeshProjection.h"
#include "host/core/Log.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "projectors/GlCBCTProjector.h"
#include "simulation/BasisDecomposition.h"
#include "simulation/BasisMaterialDensity.h"
#include "simulation/LayerResponse.h"
#include "simulation/PolychromaticIntegration.h"
#include "simulation/SpectralProjectionSet.h"
#include "simulation/SpectralXRaySimulation.h"
#include "simulation/TubeSpectrum.h"

#include <cmath>
#include <memory>
#include <vector>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.SpectralXRaySimulation";
	}

	bool SpectralXRaySimulation::buildSpectrum(std::vector<float>& energies, std::vector<float>& weights) const
	{
		if (p_simulationMode.value() == Monochromatic)
		{
			energies = {p_xrayEnergy.value()};
			weights = {1.0f};
		}
		else if (p_simulationMode.value() == Polychromatic)
		{
			const float dE = p_energyResolution, kVp = p_tubeVoltage, angle = p_anodeAngle;
			if (!Spectral::loadXRaySpectrum(dE, kVp, angle, energies, weights))
			{
				Log::log(Log::Info, logCategory, "Trying to use python script to generate missing spectrum");
				if (!Spectral::generateXRaySpectrum(dE, kVp, angle, energies, weights))
					return false;
			}
			// A layer that cannot be applied would leave an unfiltered spectrum: wrong physics
			// presented as a result.
			for (auto [material, thickness] : {std::pair{p_prefilterMaterial0.value(), p_prefilterThickness0.value()},
					 std::pair{p_prefilterMaterial1.value(), p_prefilterThickness1.value()}})
			{
				if (material == PrefilterNone)
					continue;
				const auto row = m_prefilterDict.find(material);
				if (row == m_prefilterDict.end() || !Spectral::applyPrefilter(energies, std::get<1>(row->second), thickness, std::get<2>(row->second), weights))
				{
					Log::log(Log::Error, logCategory, "The prefilter cannot be applied; the simulation is stopped.");
					return false;
				}
			}
			if (p_detectorMaterial.value() != DetectorNone)
			{
				const auto row = m_detectorDict.find(p_detectorMaterial.value());
				if (row == m_detectorDict.end() ||
					!Spectral::applyDetector(energies, std::get<1>(row->second), p_detectorThickness, std::get<2>(row->second), p_energyIntegratingDetector, weights))
				{
					Log::log(Log::Error, logCategory, "The detector response cannot be applied; the simulation is stopped.");
					return false;
				}
			}
		}
		else
		{
			energies.clear();
			weights.clear();
		}
		if (!weights.empty())
		{
			double sum = 0.0;
			for (float w : weights)
				sum += double(w);
			const float total = float(sum);
			for (float& w : weights)
				w /= total;
		}
		return true;
	}

	void SpectralXRaySimulation::compute()
	{
		m_status = Error;
		Log::log(Log::Info, logCategory, "Starting spectral X-ray simulation...");
		if (run())
		{
			Log::log(Log::Info, logCategory, "Spectral X-ray simulation completed successfully");
			m_status = Success;
		}
	}

	bool SpectralXRaySimulation::run()
	{
		const std::vector<std::string> basis = {"H2O", "Al"};
		const int frames = p_frames, width = p_width, height = p_height;
		Spectral::updateProjections(*m_previewProjections, frames, width, height, p_detectorSizeX, p_detectorSizeY, nullptr);

		const auto* selected = ConeBeamMetadata::get(*m_previewProjections)->selectedGenerator();
		if (!selected || !selected->value())
		{
			Log::log(Log::Error, logCategory, "The preview projections have no selected geometry generator; nothing can be simulated.");
			return false;
		}
		m_frameGeometry = selected->value()->computeFullGeometryRepresentation(*m_previewProjections);
		GeometryUtils::applyFullGeometryRepresentation(*m_previewProjections, m_frameGeometry);

		// The projection writes every pixel of these frames: their textures need no upload of zeros.
		std::unique_ptr<SharedImageSet> densities = Utils::makeConeBeamData();
		ImageDescriptor d(PixelType::Float, width, height, 1, 2);
		for (int i = 0; i < frames; ++i)
		{
			auto frame = std::make_shared<SharedImage>(d);
			auto texture = GL::Texture::createOverwritten(d);
			if (!texture)
			{
				Log::log(Log::Error, logCategory, "The integrated densities do not fit on the GPU.");
				return false;
			}
			frame->setGl(std::make_unique<GL::ImageTexture>(std::move(texture)));
			frame->setDirtyGl();
			densities->add(frame);
		}
		ConeBeamMetadata::get(*densities)->enableModernGeometry();
		GeometryUtils::applyFullGeometryRepresentation(*densities, m_frameGeometry);

		std::vector<float> energies, weights;
		if (!buildSpectrum(energies, weights))
			return false;

		ImageMath::SetLeaf density(*densities);
		if (m_inputVolume)
		{
			const auto expression = Spectral::basisMaterialDensityExpression(*m_inputVolume);
			// The projector's range is the preview set, which lives as long as this algorithm; the
			// passes take their sets from the call.
			if (!m_projector)
				m_projector = std::make_unique<GlCBCTProjector>(*m_inputVolume, *m_previewProjections);
			if (m_projector->apply(*expression, *m_inputVolume, *densities) != CT::Status::Success)
			{
				Log::log(Log::Warning, logCategory, "The projection of the volume reported a problem.");
				// The frames' storage was not initialised: a projection that stopped early must
				// not leave former texels in them.
				density = 0.0;
			}
		}
		else
			density = 0.0;

		ImageMath::SetLeaf preview(*m_previewProjections);
		for (size_t i = 0; i < m_meshes.size(); ++i)
		{
			Mesh& mesh = *m_meshes[i];
			if (!mesh.isManifold())
				Log::log(Log::Warning, logCategory, "Mesh " + mesh.name() + " is not manifold, forward projection may not be valid.");
			Utils::meshForwardProjection(mesh, *m_previewProjections);
			const std::vector<float> c = Spectral::decomposeMuRho(m_meshMaterialParams[i].value(), basis[0], basis[1], energies, weights);
			const float norm = c.size() == 2 ? std::sqrt(c[0] * c[0] + c[1] * c[1]) : 0.0f;
			if (double(norm) < 1e-6)
			{
				Log::log(Log::Error, logCategory, "Basis material decomposition of mesh failed");
				return false;
			}
			const float rho = m_meshDensityParams[i].value();
			const float a = 0.001f * c[0] * rho;
			const float b = 0.001f * c[1] * rho;
			density.x().assign(density.x() + a * preview);
			density.y().assign(density.y() + b * preview);
			preview = 0.0;
		}

		// Noise acts on intensities; without it the table pass stores -ln I itself.
		const bool logInPass = p_logConversion.value() && !p_addNoise.value();
		if (!Spectral::intDensityToIntensity(basis, energies, weights, *densities, *m_previewProjections, logInPass))
			return false;
		if (p_addNoise.value())
			Spectral::addNoise(*m_previewProjections, p_photonsPerPixel, m_noiseSeed);
		if (p_logConversion.value() && !logInPass)
			preview.assign(-preview.log());

		// The result takes over the computed frames (whose pixels may stay on the GPU until
		// something reads them) instead of a copy of them: it is cloned while the preview holds
		// empty stand-ins, and the preview gets frames of its own below.
		const std::vector<std::shared_ptr<SharedImage>> computed = m_previewProjections->frames();
		for (int i = 0; i < m_previewProjections->size(); ++i)
			m_previewProjections->replace(i, std::make_shared<SharedImage>(std::unique_ptr<MemImage>()));
		m_resultProjections = m_previewProjections->clone();
		for (int i = 0; i < m_resultProjections->size(); ++i)
			m_resultProjections->replace(i, computed[size_t(i)]);
		setDisplayOptions(*m_resultProjections, 3);

		Spectral::updateProjections(*m_previewProjections, frames, 1, 1, p_detectorSizeX, p_detectorSizeY, nullptr);
		GeometryUtils::applyFullGeometryRepresentation(*m_previewProjections, m_frameGeometry);
		return true;
	}
}
