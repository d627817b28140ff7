#include "simulation/SpectralXRaySimulation.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/GeometryGenerator.h"
#include "data/PerFrameGeometry.h"
#include "frame/CTFactories.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/Log.h"
#include "host/core/MemoryBudget.h"
#include "host/core/Properties.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImageSet.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "optimisation/GeometryAlgorithm.h"
#include "projectors/GlCBCTProjector.h"
#include "simulation/SpectralProjectionSet.h"
#include "simulation/TubeSpectrum.h"

#include <limits>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.SpectralXRaySimulation";

		template <class Table>
		std::string displayNames(const Table& table)
		{
			std::string text;
			for (const auto& [key, row] : table)
				text += (text.empty() ? "" : ", ") + std::get<0>(row);
			return text;
		}

		void setHidden(ParameterBase& p, bool hidden) { p.setAttribute("hidden", hidden ? "true" : "false"); }

		void markHidden(Properties& block)
		{
			auto attributes = block.attributes();
			std::erase_if(attributes, [](const auto& a) { return a.key == "hidden"; });
			attributes.emplace_back("hidden", "true");
			block.setAttributes(std::move(attributes));
		}
	}

	SpectralXRaySimulation::SpectralXRaySimulation(const SharedImageSet* volume, const std::vector<Mesh*>& meshes)
		: m_inputVolume(volume)
		, m_meshes(meshes)
	{
		setupParameters();

		// Per-mesh parameters are registered by address, so the vectors must never reallocate.
		m_meshMaterialParams.reserve(m_meshes.size());
		m_meshDensityParams.reserve(m_meshes.size());
		for (size_t i = 0; i < m_meshes.size(); ++i)
		{
			const std::string meshName = m_meshes[i] ? m_meshes[i]->name() : std::string();
			auto& material = m_meshMaterialParams.emplace_back("meshMaterial" + std::to_string(i), std::string());
			material.setLabel(meshName + " material");
			material.setValue(std::string("Al"));
			registerParameter(&material);
			auto& density = m_meshDensityParams.emplace_back("meshDensity" + std::to_string(i), 0.0f);
			density.setLabel(meshName + " density");
			density.setAttribute("suffix", " g/cm³");
			density.setAttribute("decimals", "2");
			density.setMinimum(0.0f);
			density.setValue(2.7f);
			registerParameter(&density);
		}

		setHidden(p_photonsPerPixel, true);
		setHidden(p_noiseSeed, true);
		p_addNoise.signalValueChanged.connect(this, [this] {
			setHidden(p_photonsPerPixel, !p_addNoise.value());
			setHidden(p_noiseSeed, !p_addNoise.value());
		});

		m_previewProjections = Utils::makeConeBeamData();
		ConeBeamMetadata::get(*m_previewProjections)->enableModernGeometry();
		Spectral::updateProjections(*m_previewProjections, p_frames, 1, 1, p_detectorSizeX, p_detectorSizeY, &m_matrixGeometry);
		setDisplayOptions(*m_previewProjections, 1);
		installDefaultGenerator();

		auto geometry = std::make_unique<GeometryAlgorithm>(*m_previewProjections);
		geometry->setFactoryInfo({"", "Geometry", {}});
		m_geometryAlg.setValue(std::move(geometry));

		auto matrices = std::make_unique<ProjectionMatrixIoAlgorithm>(&m_matrixGeometry);
		matrices->p_frames.setValue(p_frames.value());
		matrices->p_width.setValue(p_width.value());
		matrices->p_height.setValue(p_height.value());
		matrices->p_mode.setAttribute("hidden", "true");
		matrices->setFactoryInfo({"", "Matrix IO", {}});
		m_matrixIoAlg.setValue(std::move(matrices));
		updatePixelSpacing();

		p_frames.signalValueChanged.connect(this, [this] {
			matrixIoAlgorithm()->p_frames.setValue(p_frames.value());
			refreshGeometry();
		});
		p_width.signalValueChanged.connect(this, [this] {
			matrixIoAlgorithm()->p_width.setValue(p_width.value());
			updatePixelSpacing();
			refreshGeometry();
		});
		p_height.signalValueChanged.connect(this, [this] {
			matrixIoAlgorithm()->p_height.setValue(p_height.value());
			updatePixelSpacing();
			refreshGeometry();
		});
		for (auto* size : {&p_detectorSizeX, &p_detectorSizeY})
			size->signalValueChanged.connect(this, [this] {
				updatePixelSpacing();
				refreshGeometry();
			});
		matrixIoAlgorithm()->signalLoadFinished.connect(this, [this] { onMatricesLoaded(); });
		// The geometry algorithm's changes reach this algorithm's own signal through its sub-property.
		p_simulationMode.signalValueChanged.connect(this, [this] { onSimulationModeChanged(); });
		p_simulationMode.signalValueChanged.emitSignal();
	}

	SpectralXRaySimulation::~SpectralXRaySimulation()
	{
		// The embedded algorithms work on the preview set and the record list: they go first.
		m_geometryAlg.setValue(nullptr);
		m_matrixIoAlg.setValue(nullptr);
	}

	void SpectralXRaySimulation::setupParameters()
	{
		p_simulationMode.setAttribute("values", "Polychromatic, Monochromatic");
		p_simulationMode.setType(PropertiesDetail::ParamType(8));
		for (auto* size : {&p_detectorSizeX, &p_detectorSizeY})
		{
			size->setMinimum(0.0f, true);
			size->setAttribute("suffix", " mm");
			size->setAttribute("decimals", "2");
		}
		for (auto* pixels : {&p_width, &p_height})
		{
			pixels->setMinimum(1);
			pixels->setAttribute("suffix", " pixel");
		}
		p_frames.setMinimum(1);
		// The range of the tube spectra.
		p_tubeVoltage.setLimits(10.0f, 500.0f);
		p_tubeVoltage.setAttribute("suffix", " kV");
		p_tubeVoltage.setAttribute("decimals", "1");
		p_noiseSeed.setLimits(-1, std::numeric_limits<int>::max());
		p_noiseSeed.setAttribute("tooltip", "The same seed gives the same noise; -1 draws a new one on every run");
		p_tubeVoltage.setAttribute("tooltip", "Stored spectra: " + Spectral::storedSpectraText() + "; other values need the Python package spekpy");
		p_energyResolution.setMinimum(0.0f, true);
		p_energyResolution.setAttribute("suffix", " keV");
		p_energyResolution.setAttribute("hidden", "true");
		p_energyResolution.setAttribute("decimals", "1");
		p_anodeAngle.setLimits(0.0f, 90.0f);
		p_anodeAngle.setAttribute("suffix", " °");
		p_anodeAngle.setAttribute("decimals", "1");
		const std::string prefilters = displayNames(m_prefilterDict);
		int index = 1;
		for (auto [material, thickness] : {std::pair{&p_prefilterMaterial0, &p_prefilterThickness0}, std::pair{&p_prefilterMaterial1, &p_prefilterThickness1}})
		{
			const std::string n = std::to_string(index++);
			material->setLabel("Prefilter #" + n);
			material->setAttribute("values", prefilters);
			material->setType(PropertiesDetail::ParamType(8));
			thickness->setLabel("Thickness prefilter #" + n);
			thickness->setAttribute("suffix", " mm");
			thickness->setAttribute("decimals", "2");
			// 0 is no prefilter.
			thickness->setMinimum(0.0f);
		}
		p_detectorMaterial.setAttribute("values", displayNames(m_detectorDict));
		p_detectorMaterial.setType(PropertiesDetail::ParamType(8));
		p_detectorThickness.setAttribute("suffix", " mm");
		p_detectorThickness.setAttribute("decimals", "2");
		// A layer of no thickness absorbs, and so detects, nothing.
		p_detectorThickness.setMinimum(0.0f, true);
		p_logConversion.setAttribute("tooltip", "Line integrals -ln I instead of intensities; intensities below 1e-12 (opaque rays) count as 1e-12, "
		                                        "so a line integral is at most 27.63, never infinite");
		p_xrayEnergy.setLimits(10.0f, 500.0f);
		p_xrayEnergy.setLabel("X-ray energy");
		p_xrayEnergy.setAttribute("suffix", " keV");
		p_xrayEnergy.setAttribute("decimals", "1");
	}

	void SpectralXRaySimulation::onSimulationModeChanged()
	{
		const int mode = int(p_simulationMode.value());
		for (ParameterBase* p : std::initializer_list<ParameterBase*>{&p_tubeVoltage, &p_anodeAngle, &p_prefilterMaterial0, &p_prefilterThickness0, &p_prefilterMaterial1,
				 &p_prefilterThickness1, &p_detectorMaterial, &p_detectorThickness, &p_energyIntegratingDetector})
			setHidden(*p, mode != Polychromatic);
		setHidden(p_xrayEnergy, mode != Monochromatic);
	}

	bool SpectralXRaySimulation::createCompatible(const DataList& data, Algorithm** out)
	{
		std::vector<SharedImageSet*> volumes;
		for (auto* set : data.all<SharedImageSet>(Data::Kind::ImageSet))
			if (set->modality() == Data::Modality::CT)
				volumes.push_back(set);
		const std::vector<Mesh*> meshes = data.getSurfaces();
		if (volumes.size() > 1 || (volumes.empty() && meshes.empty()))
			return false;
		if (out)
			*out = new SpectralXRaySimulation(volumes.empty() ? nullptr : volumes.front(), meshes);
		return true;
	}

	void SpectralXRaySimulation::configure(const Properties* properties)
	{
		Algorithm::configure(properties);
		if (!properties || !matrixIoAlgorithm() || !geometryAlgorithm())
			return;
		const Properties* block = properties->subProperties("geometryAlg");
		if (!block)
			return;
		bool loadMatrices = false;
		block->param("loadMatrices", loadMatrices);
		if (!loadMatrices)
			return;
		matrixIoAlgorithm()->compute();
		geometryAlgorithm()->p_loadMatrices.setValue(false);
	}

	void SpectralXRaySimulation::configuration(Properties* properties) const
	{
		Algorithm::configuration(properties);
		if (!properties)
			return;
		for (const char* name : {"matrixIOAlg", "geometryAlg"})
			if (Properties* block = properties->subProperties(name, false))
				markHidden(*block);
	}

	OwningDataList SpectralXRaySimulation::takeOutput()
	{
		return OwningDataList(std::move(m_resultProjections));
	}

	void SpectralXRaySimulation::setDisplayOptions(SharedImageSet& set, int renderMode3d)
	{
		// The display-options component belongs to the user interface; it is reached by its id.
		DataComponentBase* options = set.components().get("ConeBeamDisplayOptions");
		if (!options)
		{
			auto created = DataComponentFactory::get().create("ConeBeamDisplayOptions");
			if (!created)
				return;
			options = set.components().add(std::move(created));
		}
		Properties values;
		values.setParam("renderMode3d", renderMode3d);
		values.setParam("renderSource", true);
		options->configure(&values);
	}

	// ---- geometry hand-over -------------------------------------------------------------------

	void SpectralXRaySimulation::installDefaultGenerator()
	{
		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*m_previewProjections);
		if (!metadata.p_selectedGenerator.value() && !metadata.usingLegacyGeometry())
		{
			auto generator = Singleton<GeometryGeneratorFactory>::instance().create("ParametricGeometryGenerator", std::nullopt);
			if (auto* parametric = dynamic_cast<ParametricGeometryGenerator*>(generator.get()))
			{
				parametric->p_sourceDetDistance.setValue(1200.0);
				parametric->p_sourcePatDistance.setValue(500.0);
				parametric->p_angleRange.setValue(180.0);
				parametric->p_detRotation.setValue(0.0);
				parametric->p_detShear.setValue(Eigen::Vector2d(0.0, 0.0));
				parametric->p_detSrcXShift.setValue(0.0);
			}
			else
				Log::log(Log::Error, logCategory, "Failed to create default ParametricGeometryGenerator.");
			if (generator)
				metadata.addGenerator(std::move(generator), true, false);
		}
		if (const auto* selected = metadata.selectedGenerator(); selected && selected->value())
			m_frameGeometry = selected->value()->computeFullGeometryRepresentation(*m_previewProjections);
	}

	double SpectralXRaySimulation::runBytes() const
	{
		// Per pixel: the two-channel densities and the intensity frame on the GPU, the result in
		// main memory once it is read. Per frame, the images, textures and records of both sets and
		// the frame's geometry add about 34 kB (measured with frames of one pixel).
		constexpr double perPixel = 2 * 4 + 4 + 4, perFrame = 40960.0;
		return double(p_frames.value()) * (double(p_width.value()) * double(p_height.value()) * perPixel + perFrame);
	}

	std::optional<std::string> SpectralXRaySimulation::sizeProblem() const
	{
		if (p_width.value() < 1 || p_height.value() < 1 || p_frames.value() < 1)
			return std::nullopt;
		return MemoryBudget::shortfall(runBytes(), "A projection set of " + std::to_string(p_width.value()) + " x " + std::to_string(p_height.value()) + " x " +
		                                               std::to_string(p_frames.value()) + " pixels");
	}

	void SpectralXRaySimulation::refreshGeometry()
	{
		// The preview's frames are few bytes each, but a frame count the run refuses for its memory
		// would be the first allocation to fail, here while the settings are still being read.
		if (sizeProblem())
			return;
		Spectral::updateProjections(*m_previewProjections, p_frames, 1, 1, p_detectorSizeX, p_detectorSizeY, &m_matrixGeometry);
		const ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*m_previewProjections);
		const auto* selected = metadata.selectedGenerator();
		if (!selected || !selected->value())
			return;
		m_frameGeometry = selected->value()->computeFullGeometryRepresentation(*m_previewProjections);
		if (int(m_frameGeometry.size()) == m_previewProjections->size())
			GeometryUtils::applyFullGeometryRepresentation(*m_previewProjections, m_frameGeometry);
		else
			Log::log(Log::Error, logCategory, "Mismatch between number of frames and FullGeometryRepresentation vector");
	}

	void SpectralXRaySimulation::updatePixelSpacing()
	{
		if (!matrixIoAlgorithm())
			return;
		const float sx = p_detectorSizeX.value() / float(p_width.value());
		const float sy = p_detectorSizeY.value() / float(p_height.value());
		matrixIoAlgorithm()->p_pixelSpacing.setValue(Eigen::Vector2d(double(sx), double(sy)));
	}

	bool SpectralXRaySimulation::selectSnapshot()
	{
		auto snapshot = Singleton<GeometryGeneratorFactory>::instance().create("SnapshotGenerator", std::cref(*m_previewProjections));
		if (!snapshot)
			return false;
		ConeBeamMetadata::get(*m_previewProjections)->addGenerator(std::move(snapshot), true, false);
		return true;
	}

	void SpectralXRaySimulation::onMatricesLoaded()
	{
		if (matrixIoAlgorithm()->status() != Success)
		{
			Log::log(Log::Error, logCategory, "Failed to load projection matrices. ");
			return;
		}
		GeometryUtils::applyFullGeometryRepresentation(*m_previewProjections, m_matrixGeometry);
		if (selectSnapshot())
			geometryAlgorithm()->p_loadMatrices.setValue(true);
	}

	bool SpectralXRaySimulation::setGeometry(RecordList& records)
	{
		if (int(records.size()) != p_frames.value())
		{
			Log::log(Log::Error, logCategory, "Mismatch between provided number of frames and FullGeometryRepresentation vector");
			return false;
		}
		m_matrixGeometry = records;
		GeometryUtils::applyFullGeometryRepresentation(*m_previewProjections, m_matrixGeometry);
		return selectSnapshot();
	}
}
