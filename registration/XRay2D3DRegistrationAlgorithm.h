#pragma once
// Registration of X-ray shots that carry a legacy cone-beam geometry to a CT volume. The result is
// the shots' changed legacy geometry (its iso-matrix: the volume's pose in the C-arm frame) and
// named volume poses in the transformation stash of the volume set: "xray2d3d_<anatomy>_orig"
// (made on construction), "_init" (after an initialisation) and "_reg" (after a registration).
// Each pose entry holds, for every image k of the volume set, D * O_k with O_k the stash's
// reference pose of image k and D = iso_ref^-1 * iso, iso_ref being the iso-matrix the shots had
// when the registration was built: the volume placed at these poses looks, through the shots'
// first geometry, as it looks through the registered one.
//
// Resolution levels: level 0 registers the shots themselves; level i (1 to n - 1) a copy of the
// shots whose images are level i of per-shot image pyramids (2x box averaging per level). Each
// level has its own GPU registration on the same volume; parameters, geometry, frame selection,
// 2D display options, masks and weight images are kept in step with level 0 and the shots. A run
// optimises first on the coarsest level with level 0's optimiser, then at full resolution. Level 0
// optimises the volume's pose (Global mode) and compares whole DRRs by normalised
// cross-correlation; the coarse levels never use the DRR zero mask.
//
// Initialisation: by the strategy in the slot of "initializationMode" (0 manual: the geometry as
// the user left it; 1 point and direction; 2 key points; 3 a caller's own strategy).
//
// History: every state the registration passes through (construction, initialisation, run) is
// kept as a history entry, and loadHistory restores one (geometry, strategy data, box masks).
// The history, the strategies' data and level 0's settings travel in the configuration.
//
// Messages go to "CT.XRay2D3DRegistration.Algorithm". Every call needs the caller's GL context.
#include "data/ConeBeamGeometry.h"
#include "frame/sdk/Parameter.h"
#include "frame/sdk/SignalImpl.h"
#include "host/core/SignalConnection.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Progress.h"
#include "registration/XRay2D3DRegistrationHistoryEntry.h"
#include "registration/XRay2D3DRegistrationInitialization.h"

#include <Eigen/Core>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion
{
	class ImageDescriptor;
	class ImagePyramid;
	class MaskEditor;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometryAlgorithm;
	class Gl2D3DRegistration;
	class XRay2D3DRegistrationInitializationKeyPoints;
	class XRay2D3DRegistrationInitializationPointDirection;

	class XRay2D3DRegistrationAlgorithm : public Algorithm, public SignalReceiver
	{
	public:
		enum InitializationMode : int
		{
			NOOP = 0,
			PointDirection = 1,
			KeyPoints = 2,
			Custom = 3
		};

		/// Neither set is owned; both must outlive the registration. A volume set of several images
		/// is registered as one compounded volume. Throws std::runtime_error when the shots carry
		/// no legacy cone-beam geometry or the compounding fails.
		XRay2D3DRegistrationAlgorithm(SharedImageSet& shots, SharedImageSet& volume);
		/// As above; the registration owns the shots until takeOutput hands them over.
		XRay2D3DRegistrationAlgorithm(std::unique_ptr<SharedImageSet> shots, SharedImageSet& volume);
		~XRay2D3DRegistrationAlgorithm() override;

		/// Exactly two items: a volume (modality CT, or else a 3D image set of no modality such as
		/// the synthetic CT of a mesh) and one projection set in cone-beam form with at least one
		/// shot.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		/// Initialises when not yet initialised, optimises on the coarsest level, then at full
		/// resolution, and records the result (status 0). Status 1 when it cannot initialise, 3
		/// when cancelled, or the failing level's status; nothing is recorded then.
		void compute() override;
		/// The owned shots (with the registered geometry), once; otherwise nothing.
		OwningDataList takeOutput() override;
		bool survivesDataDeletion(const Data* data) const override;

		/// Runs the strategy of the current mode and applies its pose; true on success.
		virtual bool initialize();
		/// Whether initialize can succeed now.
		virtual bool canInitialize();

		// --- accessors
		/// The GPU registration of level i, null outside [0, levels).
		Gl2D3DRegistration* nestedRegAlg(int i) const;
		/// The number of resolution levels built.
		int numLevels() const { return int(m_nestedRegAlgs.size()); }
		/// The set held in entry i (null for level 0 unless the registration owns the shots).
		SharedImageSet* ownedShotsWithGeom(int i) const;
		/// The shot set that level i registers (level 0: the shots), null outside [0, levels).
		SharedImageSet* levelShots(int i) const;
		SharedImageSet* shotsWithGeom() const { return m_shotsWithGeom; }
		SharedImageSet* volume() const { return m_volume; }
		SharedImageSet* volumeInput() const { return m_volumeInput; }
		ConeBeamGeometry& shotsWithGeomGeom();
		const ConeBeamGeometry& shotsWithGeomGeom() const;
		MaskEditor* maskEditor() const { return m_maskEditor.get(); }
		ConeBeamGeometryAlgorithm* geometryAlgorithm() const { return m_geometryAlgorithm.get(); }
		XRay2D3DRegistrationInitialization* initialization(int mode) const;
		XRay2D3DRegistrationInitializationPointDirection* initPointDirection() const;
		XRay2D3DRegistrationInitializationKeyPoints* initKeyPoints() const;
		/// Installs the strategy of mode Custom (the one there is deleted).
		void setCustomInitialization(std::unique_ptr<XRay2D3DRegistrationInitialization>&& strategy);
		/// The rotation centre in volume coordinates.
		Eigen::Vector3d rotationCenter() const;
		/// Moves the rotation centre to volume point c; the pose stays. Emits signalGeometryChanged.
		void setRotationCenter(const Eigen::Vector3d& c);
		const std::optional<ConeBeamGeometry>& initializedGeometry() const { return m_initializedGeometry; }
		const std::deque<XRay2D3DRegistrationHistoryEntry>& history() const { return m_history; }
		int numShots() const { return m_numShots; }
		/// The most levels shots of this size allow (the coarsest keeps at least 6 pixels a side);
		/// "numResolutionLevels" is limited to 1 to this, and a run with more levels is refused.
		int maxResolutionLevels() const;

		// --- run steps
		/// Records the registered pose ("_reg") and an Optimized history entry.
		void finalizeRegistration();
		/// Copies the current coarse level's geometry to full resolution.
		void saveOptimizationResult();
		/// Propagates shot masks down the pyramids (every shot, or only `shot`).
		void updateMasks(std::optional<int> shot = std::nullopt);
		/// Builds the weight-image pyramids and hands the coarse levels their weight images.
		void updateWeights();

		// --- history
		int maxHistoryId() const;
		/// An entry of the current state; `text` becomes its comment.
		XRay2D3DRegistrationHistoryEntry currentConfigurationToHistoryEntry(XRay2D3DRegistrationHistoryEntry::ComputationPhase phase, const std::string& text) const;
		/// Appends an entry of the current state; returns the newest entry's id. Emits nothing.
		int saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::ComputationPhase phase, const std::string& text);
		/// Restores the entry's geometry, strategy data and masks; with `clearMissingMasks`, shots
		/// without a stored mask lose theirs. False (nothing changed) for an entry that does not fit.
		bool loadHistory(const XRay2D3DRegistrationHistoryEntry& entry, bool clearMissingMasks);
		/// Loads the oldest entry of that id; false when there is none.
		bool loadHistory(int id);

		// --- coordinate helpers shared with the strategies
		/// Texture coordinates (0 to 1 across the image) to image coordinates (mm, origin at the centre).
		static Eigen::Vector3d textureToImageCoord(const ImageDescriptor& d, const Eigen::Vector3d& t);
		static Eigen::Vector3d imageToTextureCoord(const ImageDescriptor& d, const Eigen::Vector3d& p);

		Parameter<std::string> p_anatomyName{"anatomyName", std::string(), this};
		Parameter<int> p_numResolutionLevels{"numResolutionLevels", 3, this};
		/// The level shown; limited to the levels built (0 to numResolutionLevels - 1).
		Parameter<int> p_currentResolutionLevel{"currentResolutionLevel", 1, this};
		Parameter<InitializationMode> p_initializationMode{"initializationMode", NOOP, this};
		Parameter<bool> p_initialized{"initialized", false, this};

		SignalImpl<false> signalGeometryChanged;
		SignalImpl<false, int> signalResolutionLevelChanged;
		SignalImpl<false> signalMasksChanged;
		SignalImpl<false> signalHistoryChanged;

		/// An entry of the history (its index or its id); limited to the entries there are.
		Parameter<int> p_currentHistoryEntry{"currentHistoryEntry", 0, this};

	private:
		void rebuildResolutionLevels();
		/// Bounds "currentHistoryEntry" by the history as it is now.
		void updateHistoryLimits();
		void copyGeometryToLevels();
		/// Level 0's settings on a coarse level, without the DRR zero mask.
		void configureCoarseLevel(Gl2D3DRegistration& level, const Properties& settings);
		void connectSignals();
		void installPosePenalty();
		/// Appends "xray2d3d_<anatomy><suffix>" with the volume poses of the current iso-matrix.
		void appendStashEntry(const std::string& suffix);
		/// Runs level `level` over [start, end] of the task with level 0's optimiser; its status.
		int runLevel(int level, Progress::Task& task, double start, double end);
		void setDrrModes(int mode);
		void applyStoredMask(int shot, const Properties& mask);

		int m_numShots = 0;
		std::vector<std::unique_ptr<XRay2D3DRegistrationInitialization>> m_initializations;
		SharedImageSet* m_volumeInput = nullptr;
		SharedImageSet* m_volume = nullptr;
		std::unique_ptr<SharedImageSet> m_compoundedVolume;
		std::unique_ptr<ConeBeamGeometryAlgorithm> m_geometryAlgorithm;
		std::unique_ptr<MaskEditor> m_maskEditor;
		std::vector<std::unique_ptr<ImagePyramid>> m_shotPyramids;
		std::vector<std::unique_ptr<ImagePyramid>> m_weightPyramids;
		std::vector<std::unique_ptr<Gl2D3DRegistration>> m_nestedRegAlgs;
		std::vector<std::unique_ptr<SharedImageSet>> m_ownedShotsWithGeom;
		SharedImageSet* m_shotsWithGeom = nullptr;
		std::optional<ConeBeamGeometry> m_initializedGeometry;
		std::deque<XRay2D3DRegistrationHistoryEntry> m_history;
		std::vector<std::shared_ptr<SignalConnection>> m_shotConnections;
		bool m_rebuilding = false;
	};
}
