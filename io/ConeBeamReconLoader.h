#pragma once
// Import of a raw CBCT acquisition folder: "parameters.xml" (host properties XML) describes the
// series, the detector calibration and the geometry side files; the frames are read by a frame
// loader (frame files in the folder, or a host data file) while the on-load pre-processing corrects
// every frame on its thread pool as soon as it arrives.
//
// Drive order, as for every IO algorithm: set the location (the folder), configure, setProgress,
// compute, status, takeOutput. Status 0 means a projection set with frames was made, 1 failure.
//
// Side files hold one record per acquired frame; with a frame skip s the set's frame k stands for
// acquired frame k (s + 1). A side file is read whole into a temporary list and used only when it
// holds a record for every loaded frame, so a short or damaged file changes nothing.
#include "host/core/Properties.h"
#include "host/lib/IoAlgorithm.h"
#include "host/lib/NestedProgress.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class DetectorCalibration;
	class ProjectionLoader;
	class ProjectionPreProcessing;

	class ConeBeamReconLoader : public IoAlgorithm
	{
	public:
		enum SourceMode : int
		{
			FrameFiles = 0,
			SharedMemory = 1,
			DataFile = 2
		};

		ConeBeamReconLoader();
		~ConeBeamReconLoader() override;
		ConeBeamReconLoader(const ConeBeamReconLoader&) = delete;
		ConeBeamReconLoader& operator=(const ConeBeamReconLoader&) = delete;

		/// Only on an empty data list: the loader makes data, it takes none.
		static bool createCompatible(const DataList& data, Algorithm** out);
		/// A folder holding "parameters.xml".
		static bool supportsLocation(const std::string& location);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void setProgress(Progress* progress) override;
		void compute() override;
		OwningDataList takeOutput() override;

		/// Builds and fills the projection sets from the stored configuration.
		void load();
		void setOptions(bool originalValues, bool downsampling, int frameSkip, int rotate, int flip, int bits, const Eigen::Vector4i& crop);
		void options(bool& originalValues, bool& downsampling, int& frameSkip, int& rotate, int& flip, int& bits) const;
		/// "resProjX", "resProjY" and "numProj" of a "Recon3DPars" block.
		void configureVolume(const Properties* block);
		/// Schedules every frame the loader added since the last call and relays the progress,
		/// thinned to about a hundred updates for long tasks.
		virtual void onTaskUpdated(const Progress::Task* task);

		/// The sets made by the last load, still owned by the loader.
		std::vector<SharedImageSet*> outputs() const;
		const ProjectionPreProcessing* preProcessing() const { return m_preProcessing.get(); }
		const DetectorCalibration* calibration() const { return m_calibration.get(); }
		const Properties* parameters() const { return m_parameters.get(); }

		std::string m_folder;
		std::string m_calibrationPath;
		std::string m_matricesPath;
		std::string m_isoMatricesPath;
		std::string m_timestampsPath;
		int m_bitDepth = 0;
		double m_binning = 1.0;
		bool m_calibrationDone = false;
		int m_frameSkip = 0;
		int m_resProjX = 0;
		int m_resProjY = 0;
		int m_numProj = 0;
		int m_sourceMode = FrameFiles;

	protected:
		virtual void loadMatrices(SharedImageSet* set) const;
		virtual void createLoader();
		virtual void initCalibration();

		/// The nested progress the frame loaders report to.
		Progress* nestedProgress() const;
		/// Number of records a side file must hold for the frames of a set of `frames` frames.
		int requiredRecords(int frames) const;
		/// A side file named in the parameter file; relative names are files of the acquisition folder.
		/// Empty, with an error logged, for a name that leaves the folder.
		std::string sideFilePath(const std::string& path) const;
		/// `name` resolved against the folder `base`, lexically normal; empty, with an error naming
		/// `what`, when it leads outside `root` (absolute elsewhere, "..", or a symbolic link out).
		static std::string confinedPath(const std::string& name, const std::string& base, const std::string& root, const char* what);
		/// The frame folder of a set: its series folder within the acquisition, or the acquisition
		/// folder itself; empty when the series names a folder outside it.
		std::string reconcileFolder(SharedImageSet& set) const;

		std::vector<std::unique_ptr<SharedImageSet>> m_outputs;
		std::unique_ptr<ProjectionLoader> m_loader;
		std::unique_ptr<ProjectionPreProcessing> m_preProcessing;
		std::unique_ptr<DetectorCalibration> m_calibration;
		std::unique_ptr<Properties> m_parameters;

		bool m_optionsPending = false;
		bool m_optOriginalValues = true;
		bool m_optDownsampling = false;
		int m_optFrameSkip = -1;
		int m_optRotate = -1;
		int m_optFlip = -1;
		int m_optBits = -1;
		Eigen::Vector4i m_optCrop = Eigen::Vector4i::Zero();

	private:
		class LoaderProgress;

		void readParameters();
		void applyOptions();
		void loadSet(size_t index);
		/// Lends the calibration maps (of the detector calibration or the data file) to the pre-processing.
		void lendCalibration();
		void readIsoMatrices(SharedImageSet& set) const;
		void readTimestamps(SharedImageSet& set) const;
		void readProjectionMatrices(SharedImageSet& set) const;
		void readGlMatrices(SharedImageSet& set) const;

		std::unique_ptr<LoaderProgress> m_nested;
		/// Target of a data-file loader made by configure, before any set exists.
		std::unique_ptr<SharedImageSet> m_placeholderSet;
	};
}
