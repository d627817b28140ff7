// The run of the X-ray 2D/3D registration: initialisation, the coarse and the full-resolution
// optimisation, the recording of the result, and the masks and weights of the resolution levels.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/ImageDescriptor.h"
#include "host/lib/ImagePyramid.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/SubProgress.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitializationKeyPoints.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

#include <Eigen/LU>

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kRunLog = "CT.XRay2D3DRegistration.Algorithm";

		void selectAll(SharedImageSet& set) { set.setSelection(Selection::fromAll(set.size())); }
	}

	XRay2D3DRegistrationInitializationPointDirection* XRay2D3DRegistrationAlgorithm::initPointDirection() const
	{
		return dynamic_cast<XRay2D3DRegistrationInitializationPointDirection*>(initialization(PointDirection));
	}

	XRay2D3DRegistrationInitializationKeyPoints* XRay2D3DRegistrationAlgorithm::initKeyPoints() const
	{
		return dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(initialization(KeyPoints));
	}

	void XRay2D3DRegistrationAlgorithm::appendStashEntry(const std::string& suffix)
	{
		selectAll(*m_volumeInput);
		auto& stash = m_volumeInput->components().getOrCreate<TransformationStashDataComponent>();
		const Eigen::Matrix4d iso = shotsWithGeomGeom().isoMatrix();
		const Eigen::Matrix4d isoRef = m_nestedRegAlgs[0]->origGeometry.isoMatrix();
		// The renderer places image k at iso * O_k; the shots' first geometry sees the same view of
		// the volume moved to iso_ref^-1 * iso * O_k, which is thus the volume's registered pose.
		const Eigen::Matrix4d d = isoRef.inverse() * iso;
		// Each entry is derived from the original poses, not from the previous entry, so repeated
		// runs do not add up. With an unchanged iso matrix, d is the identity and the entry
		// repeats the originals.
		TransformationStashDataComponent::MatrixList poses;
		for (const Eigen::Matrix4d& o : stash.original())
			poses.push_back(d * o);
		stash.append(poses, "xray2d3d_" + p_anatomyName.value() + suffix);
	}

	// A failed or missing strategy returns before this method changes anything itself, so
	// p_initialized keeps its value.
	bool XRay2D3DRegistrationAlgorithm::initialize()
	{
		ConeBeamGeometry& g = shotsWithGeomGeom();
		const int mode = p_initializationMode.value();
		XRay2D3DRegistrationInitialization* strategy = initialization(mode);
		XRay2D3DRegistrationInitialization::Result result;
		if (strategy)
		{
			std::optional<XRay2D3DRegistrationInitialization::Result> found = strategy->initialize(g, *m_shotsWithGeom, *m_volume, m_maskEditor.get());
			if (!found)
				return false;
			result = *found;
		}
		else if (mode != NOOP)
		{
			Log::log(Log::Error, kRunLog, "Custom initialization not set");
			return false;
		}
		else
			result.rotationCenter = rotationCenter();

		p_initialized.setValue(true);
		// The volume stays put and the geometry takes the inverse motion. This has to precede
		// appendStashEntry(), which reads the iso matrix.
		g.setIsoMatrix(g.isoMatrix() * result.transformation.inverse());
		setRotationCenter(result.rotationCenter);
		appendStashEntry("_init");
		saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::Initialization, p_anatomyName.value());
		signalHistoryChanged.emitSignal();
		m_initializedGeometry = g;
		// The strategy may have placed box masks on the shots; this carries them to the coarser
		// levels.
		updateMasks();
		return true;
	}

	bool XRay2D3DRegistrationAlgorithm::canInitialize()
	{
		const int mode = p_initializationMode.value();
		if (XRay2D3DRegistrationInitialization* strategy = initialization(mode))
			return strategy->canInitialize();
		if (mode == NOOP)
			return true;
		Log::log(Log::Error, kRunLog, "Custom initializer not set");
		return false;
	}

	void XRay2D3DRegistrationAlgorithm::setDrrModes(int mode)
	{
		for (auto& reg : m_nestedRegAlgs)
			if (reg)
				reg->p_drrMode.setValue(Gl2D3DRegistration::DRRMode(mode));
	}

	int XRay2D3DRegistrationAlgorithm::runLevel(int level, Progress::Task& task, double start, double end)
	{
		Gl2D3DRegistration& reg = *m_nestedRegAlgs[size_t(level)];
		Gl2D3DRegistration& full = *m_nestedRegAlgs[0];
		// Every level works with level 0's optimiser object, so its settings hold for the whole run.
		if (!full.optimizer())
			full.setOptimizer(full.createDefaultOptimizer());
		SubProgress sub(task, start, end, 100);
		std::shared_ptr<Optimizer> optimizer = full.optimizer();
		if (level > 0)
		{
			reg.setPosePenalty(full.posePenalty());
			reg.setOptimizer(optimizer);
		}
		reg.setProgress(&sub);
		if (optimizer)
			optimizer->setProgress(&sub);
		// A level's pixels are 2^level times the shots' pixels: the first steps grow with them, so
		// that the coarse stage looks as far around its start as its images can tell apart.
		const double step = optimizer ? optimizer->initialStep() : 0.0;
		// ldexp gives step * 2^level: a step of 1.5 becomes 6 at level 2.
		if (optimizer && level > 0)
			optimizer->setInitialStep(std::ldexp(step, level));
		reg.compute();
		// The optimiser is shared with level 0, so a scale left in place would carry over to the
		// next stage and grow with each run.
		if (optimizer)
			optimizer->setInitialStep(step);
		// sub ends with this method, so both objects must let go of it before the return.
		reg.setProgress(m_progress);
		if (optimizer)
			optimizer->setProgress(m_progress);
		int status = reg.status();
		// A user stop can still leave a success status; it is turned into Cancelled so that
		// compute() does not record a half-finished pose. A failure status is kept.
		if (Algorithm::isSuccess(status) && (sub.isCancelled() || task.wasCancelled()))
			status = Cancelled;
		return status;
	}

	void XRay2D3DRegistrationAlgorithm::compute()
	{
		selectAll(*m_volumeInput);
		// Error is the preset, so the early returns below that set no other status report a
		// failure.
		m_status = Error;
		if (p_numResolutionLevels.value() != numLevels())
		{
			Log::log(Log::Error, kRunLog,
				"numResolutionLevels = " + std::to_string(p_numResolutionLevels.value()) + ": shots of this size allow 1 to " + std::to_string(maxResolutionLevels()) +
					" resolution levels (the coarsest keeps at least 6 pixels a side)");
			m_status = Unusable;
			return;
		}
		// The return value is not needed: initialize() sets p_initialized on success, and the flag
		// is tested next. An already initialised registration goes on from its current geometry.
		if (!p_initialized.value())
			initialize();
		if (!p_initialized.value())
		{
			// A strategy stopped by the user fails as cancelled, not as an error.
			if (m_progress && m_progress->isCancelled())
				m_status = Cancelled;
			return;
		}
		// From here on, the paths out of this method have to switch back to Full.
		setDrrModes(Gl2D3DRegistration::Masked);
		int status = Success;
		{
			detail::ScopedSelection restoreSelection(m_shotsWithGeom, true);
			Progress::Task task(m_progress, "Registering", 2);
			// Just the coarsest and the finest level are optimised: with n = 4 these are levels 3
			// and 0. With n = 1 the coarse half is skipped and progress starts at 0.5.
			const int n = p_numResolutionLevels.value();
			if (n > 1)
			{
				task.setDescription("Registering downsampled");
				const int current = p_currentResolutionLevel.value();
				if (m_ownedShotsWithGeom.empty() || !m_ownedShotsWithGeom.back() || numLevels() != n)
				{
					Log::log(Log::Error, kRunLog, "Missing downsampled projections!");
					setDrrModes(Gl2D3DRegistration::Full);
					return;
				}
				// The coarse stage has its own geometry, which must start from the shots' current
				// one; its result is copied back below on success.
				copyGeometryToLevels();
				p_currentResolutionLevel.setValue(n - 1);
				status = runLevel(n - 1, task, 0.0, 0.5);
				if (isSuccess(status))
				{
					ConeBeamMetadata* coarse = ConeBeamMetadata::get(*m_ownedShotsWithGeom.back());
					shotsWithGeomGeom() = coarse->geometry();
					signalGeometryChanged.emitSignal();
				}
				p_currentResolutionLevel.setValue(current);
				task.setCurrentStep(1);
			}
			if (isSuccess(status))
			{
				task.setDescription("Registering");
				status = runLevel(0, task, 0.5, 1.0);
			}
		}
		setDrrModes(Gl2D3DRegistration::Full);
		if (!isSuccess(status))
		{
			// A failed or cancelled stage records nothing: the history and the stash keep the last
			// state that was reached on purpose.
			m_status = status;
			// The stages may have moved the geometry before stopping, so listeners need the signal
			// on failure too.
			signalGeometryChanged.emitSignal();
			return;
		}
		// Recomputed after the switch to Full, so that the level on display does not keep the
		// masked images of the optimisation.
		if (Gl2D3DRegistration* shown = nestedRegAlg(p_currentResolutionLevel.value()))
			for (int i = 0; i < shown->drrCount(); ++i)
				shown->computeDrr(i);
		finalizeRegistration();
		m_status = Success;
		signalChanged.emitSignal();
	}

	void XRay2D3DRegistrationAlgorithm::finalizeRegistration()
	{
		appendStashEntry("_reg");
		signalGeometryChanged.emitSignal();
		saveCurrentConfigurationToHistory(XRay2D3DRegistrationHistoryEntry::Optimized, p_anatomyName.value());
		signalHistoryChanged.emitSignal();
	}

	void XRay2D3DRegistrationAlgorithm::saveOptimizationResult()
	{
		const int n = p_numResolutionLevels.value();
		const int level = p_currentResolutionLevel.value();
		if (level < 0 || level >= n || level >= numLevels())
		{
			Log::log(Log::Error, kRunLog, "Invalid resolution settings");
			return;
		}
		// Level 0 works on the shots' own geometry, so there is nothing to copy.
		if (level == 0)
			return;
		shotsWithGeomGeom() = ConeBeamMetadata::get(*m_ownedShotsWithGeom[size_t(level)])->geometry();
		signalGeometryChanged.emitSignal();
	}

	OwningDataList XRay2D3DRegistrationAlgorithm::takeOutput()
	{
		OwningDataList out;
		// Ownership of the full-resolution shots goes to the caller; the slot is left empty, so a
		// second call returns an empty list. The coarser levels stay here.
		if (!m_ownedShotsWithGeom.empty() && m_ownedShotsWithGeom[0])
			out.add(std::move(m_ownedShotsWithGeom[0]));
		return out;
	}

	void XRay2D3DRegistrationAlgorithm::updateMasks(std::optional<int> shot)
	{
		for (int j = 0; j < int(m_shotPyramids.size()); ++j)
		{
			if (shot && *shot != j)
				continue;
			ImagePyramid* pyramid = m_shotPyramids[size_t(j)].get();
			if (!pyramid)
				continue;
			pyramid->setMask(m_shotsWithGeom->mask(j));
			// Each level is made from the next finer one, so the steps must run from fine to
			// coarse.
			for (int l = 0; l + 1 < pyramid->levels(); ++l)
				pyramid->propagateDown(l);
			for (int i = 1; i < int(m_ownedShotsWithGeom.size()) && i < pyramid->levels(); ++i)
				if (SharedImageSet* level = m_ownedShotsWithGeom[size_t(i)].get())
					level->setMask(j, pyramid->mask(i));
		}
		for (auto& reg : m_nestedRegAlgs)
			if (reg)
				reg->resetInternalSimilarityImage2();
		signalMasksChanged.emitSignal();
	}

	void XRay2D3DRegistrationAlgorithm::updateWeights()
	{
		const int n = p_numResolutionLevels.value();
		const std::vector<SharedImage*> weights = m_nestedRegAlgs[0]->weightImages;
		m_weightPyramids.resize(weights.size());
		for (size_t k = 0; k < weights.size(); ++k)
		{
			std::unique_ptr<ImagePyramid>& pyramid = m_weightPyramids[k];
			// With the same level 0 image, its pixels may have changed in place, so refreshing the
			// coarser levels is enough; another image needs a new pyramid.
			if (pyramid && pyramid->level(0) == weights[k])
			{
				for (int l = 0; l + 1 < pyramid->levels(); ++l)
					pyramid->propagateDown(l);
				continue;
			}
			// Level 0 keeps its weight images; the pyramid only refers to them.
			pyramid = std::make_unique<ImagePyramid>(std::shared_ptr<SharedImage>(weights[k], [](SharedImage*) {}));
			pyramid->createLevels(n);
		}
		// The levels receive plain pointers to images held by the pyramids, which therefore have
		// to outlive their use there.
		for (int i = 1; i < n && i < numLevels(); ++i)
		{
			std::vector<SharedImage*> level;
			for (auto& pyramid : m_weightPyramids)
				if (SharedImage* image = pyramid ? pyramid->level(i) : nullptr)
					level.push_back(image);
			if (m_nestedRegAlgs[size_t(i)])
				m_nestedRegAlgs[size_t(i)]->setWeightImages(level);
		}
	}

	Eigen::Vector3d XRay2D3DRegistrationAlgorithm::textureToImageCoord(const ImageDescriptor& d, const Eigen::Vector3d& t)
	{
		Eigen::Vector3d out;
		const Eigen::Vector3i n = d.dimensions();
		// The half-pixel terms cancel, leaving (t - 0.5) * n * spacing, so the image centre is the
		// origin. With n = 200, spacing 0.5 and t = 0.75: (149.5 - 100 + 0.5) * 0.5 = 25.
		for (int a = 0; a < 3; ++a)
			out[a] = ((t[a] * n[a] - 0.5) - 0.5 * n[a] + 0.5) * d.spacing[a];
		return out;
	}

	// Inverse of textureToImageCoord(): with n = 200 and spacing 0.5, p = 25 gives (49.5 + 100 +
	// 0.5) / 200 = 0.75. Spacing and dimensions must not be zero.
	Eigen::Vector3d XRay2D3DRegistrationAlgorithm::imageToTextureCoord(const ImageDescriptor& d, const Eigen::Vector3d& p)
	{
		Eigen::Vector3d out;
		const Eigen::Vector3i n = d.dimensions();
		for (int a = 0; a < 3; ++a)
			out[a] = ((p[a] / d.spacing[a] - 0.5) + 0.5 * n[a] + 0.5) / n[a];
		return out;
	}
}
