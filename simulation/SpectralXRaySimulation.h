#pragma once
// Simulated X-ray cone-beam acquisition of a CT volume (HU) and of surface meshes with an
// energy-resolved (polychromatic) or single-energy (monochromatic) beam. Every voxel and every
// mesh is expressed as area densities of water and aluminium along each ray; the detected
// intensity is the normalised tube spectrum, filtered by up to two prefilters and weighted by the
// detector response, attenuated by both. The result holds relative intensities (1 unattenuated),
// optionally with photon noise and optionally as line integrals (-ln I).
//
// The acquisition geometry lives on a small preview projection set (frames of 1 x 1 pixel outside
// a run) whose selected geometry generator gives the frames' geometry: by default a circular
// parametric trajectory, editable through the embedded geometry algorithm; loaded projection
// matrices (the embedded matrix algorithm) or a list given to setGeometry become a snapshot.
//
// Every setting of a physical quantity carries hard limits (SettingLimits). A CT volume of 32-bit
// integers or doubles, which the projector cannot sample, is projected from a float copy.
//
// Status of a run: Error until it succeeds, then Success; Unusable for settings outside their
// limits or sizes whose frames memory cannot hold (checked before anything is made); Error for a
// spectrum without photons at the detector. Every call needs the caller's GL context.
#include "data/FullGeometryRepresentation.h"
#include "frame/sdk/Parameter.h"
#include "frame/sdk/SubProperty.h"
#include "host/core/SignalConnection.h"
#include "host/lib/Algorithm.h"
#include "io/ProjectionMatrixIoAlgorithm.h"
#include "optimisation/GeometryAlgorithm.h"
#include "simulation/SpectralMaterialTables.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class Mesh;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class GlCBCTProjector;

	class SpectralXRaySimulation : public Algorithm, public SpectralMaterialTables, public SignalReceiver
	{
	public:
		enum SimulationMode : int
		{
			Polychromatic = 0,
			Monochromatic = 1
		};
		using RecordList = std::vector<GeometryUtils::FullGeometryRepresentation>;

		/// Neither the volume nor the meshes are taken over; they must outlive the algorithm.
		SpectralXRaySimulation(const SharedImageSet* volume, const std::vector<Mesh*>& meshes);
		~SpectralXRaySimulation() override;

		/// At most one CT volume (image set of modality CT) and any number of meshes, at least one of either.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Parameters and both embedded blocks; a configuration recorded after a matrix load loads
		/// the matrices again.
		void configure(const Properties* properties) override;
		/// Parameters, then the two embedded blocks, marked hidden.
		void configuration(Properties* properties) const override;
		void compute() override;
		OwningDataList takeOutput() override;

		/// Takes per-frame geometry of the caller as a selected snapshot; false (with an error) when
		/// the list does not hold "frames" records or no snapshot can be made.
		bool setGeometry(RecordList& records);

		ProjectionMatrixIoAlgorithm* matrixIoAlgorithm() const { return m_matrixIoAlg.value().get(); }
		GeometryAlgorithm* geometryAlgorithm() const { return m_geometryAlg.value().get(); }
		SharedImageSet& previewProjections() const { return *m_previewProjections; }
		const SharedImageSet* inputVolume() const { return m_inputVolume; }
		const RecordList& frameGeometry() const { return m_frameGeometry; }
		const RecordList& matrixGeometry() const { return m_matrixGeometry; }
		bool visualizeGeometry() const { return p_visualizeGeometry.value(); }

		Parameter<SimulationMode> p_simulationMode{"simulationMode", Monochromatic, this};
		Parameter<float> p_detectorSizeX{"detectorSizeX", 300.0f, this};
		Parameter<float> p_detectorSizeY{"detectorSizeY", 300.0f, this};
		Parameter<int> p_width{"width", 512, this};
		Parameter<int> p_height{"height", 512, this};
		Parameter<int> p_frames{"frames", 400, this};
		Parameter<bool> p_visualizeGeometry{"visualizeGeometry", true, this};
		std::vector<Parameter<std::string>> m_meshMaterialParams;
		std::vector<Parameter<float>> m_meshDensityParams;
		Parameter<bool> p_logConversion{"logConversion", true, this};
		Parameter<float> p_tubeVoltage{"tubeVoltage", 120.0f, this};
		Parameter<float> p_energyResolution{"energyResolution", 1.0f, this};
		Parameter<float> p_anodeAngle{"anodeAngle", 7.0f, this};
		Parameter<PrefilterMaterials> p_prefilterMaterial0{"prefilterMaterial0", PrefilterAluminum, this};
		Parameter<float> p_prefilterThickness0{"prefilterThickness0", 5.0f, this};
		Parameter<PrefilterMaterials> p_prefilterMaterial1{"prefilterMaterial1", PrefilterNone, this};
		Parameter<float> p_prefilterThickness1{"prefilterThickness1", 0.0f, this};
		Parameter<DetectorMaterials> p_detectorMaterial{"detectorMaterial", DetectorCesiumIodide, this};
		Parameter<float> p_detectorThickness{"detectorThickness", 1.0f, this};
		Parameter<bool> p_energyIntegratingDetector{"energyIntegratingDetector", true, this};
		Parameter<float> p_xrayEnergy{"xrayEnergy", 120.0f, this};
		Parameter<bool> p_addNoise{"addNoise", false, this};
		Parameter<int> p_photonsPerPixel{"photonsPerPixel", 10000, this};
		/// The seed of the photon noise: the same seed gives the same noise; -1 a new one each run.
		Parameter<int> p_noiseSeed{"noiseSeed", -1, this};

	private:
		void setupParameters();
		void onSimulationModeChanged();
		// Geometry hand-over.
		void installDefaultGenerator();
		void refreshGeometry();
		void updatePixelSpacing();
		void onMatricesLoaded();
		bool selectSnapshot();
		/// Sets "renderMode3d" and "renderSource" of the set's display options.
		static void setDisplayOptions(SharedImageSet& set, int renderMode3d);
		// The run.
		/// Bytes a run of the current sizes works on (on the GPU and in main memory).
		double runBytes() const;
		/// Why a run of the current sizes cannot be held in memory; nothing when it can, or for sizes
		/// below 1 (refused as settings).
		std::optional<std::string> sizeProblem() const;
		/// The normalised detected spectrum; false (logged) when a layer cannot be applied or
		/// the spectrum reaching the detector, or detected by it, holds no photons.
		bool buildSpectrum(std::vector<float>& energies, std::vector<float>& weights) const;
		/// The input volume when the projector reads its element type as it is, else a float copy
		/// made anew (with a new projector) on every run; null when no copy can be made.
		const SharedImageSet* projectableVolume();
		bool run();

		SubProperty<std::unique_ptr<ProjectionMatrixIoAlgorithm>> m_matrixIoAlg{"matrixIOAlg", nullptr, this};
		SubProperty<std::unique_ptr<GeometryAlgorithm>> m_geometryAlg{"geometryAlg", nullptr, this};
		RecordList m_frameGeometry;
		RecordList m_matrixGeometry;
		const SharedImageSet* m_inputVolume = nullptr;
		std::vector<Mesh*> m_meshes;
		std::unique_ptr<SharedImageSet> m_resultProjections;
		std::unique_ptr<SharedImageSet> m_previewProjections;
		/// The volume's projector, kept from run to run: it builds its programs and its regrouped
		/// copies of the volume once, not on every run. Made on the first run that has a volume.
		std::unique_ptr<GlCBCTProjector> m_projector;
		/// The float copy of an input volume of 32-bit integers or doubles, for the projector.
		std::unique_ptr<SharedImageSet> m_convertedVolume;
	};
}
