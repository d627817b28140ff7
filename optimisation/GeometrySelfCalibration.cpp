/*
 * Refines the 17 parameters of a legacy cone-beam geometry by reconstructing the volume for each
 * candidate and rating the result with the measure chosen by the mode. compute hands the current
 * parameters to the optimiser, which calls evaluate; evaluate writes the candidate into the
 * projection set's metadata, runs the reconstruction and passes the volume to cost. The metadata
 * is thus shared working state that holds the last candidate after a run, so compute writes the
 * chosen result back at the end. The geometry found at construction is kept for resetGeometry.
 */
#include "optimisation/GeometrySelfCalibration.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/SettingLimits.h"
#include "host/lib/DataLogger.h"
#include "host/lib/SharedImageSet.h"
#include "optimisation/OptimisationSetup.h"
#include "projectors/GlCBCTProjector.h"
#include "solvers/Functional.h"
#include "solvers/IsotropicTV.h"
#include "solvers/L2Pow2.h"
#include "solvers/LinearResidual.h"
#include "solvers/OptimizationProblem.h"
#include "solvers/Solver.h"

#include <cmath>
#include <limits>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT:GeometrySelfCalibration";
		// Used to compare a reconstruction with the reference volume: differences in pixel type,
		// channels, shift/scale or metric are accepted, while the remaining descriptor properties
		// must match.
		constexpr int kCompareFlags = ImageDescriptor::IgnorePixelType | ImageDescriptor::IgnoreChannels | ImageDescriptor::IgnoreShiftScale | ImageDescriptor::IgnoreMetric;

		void log(Log::Level level, const char* message) { Log::log(level, kCategory, message); }

		// False also for a set without cone-beam metadata, so callers need no separate null check.
		bool isLegacyConeBeam(const SharedImageSet& set)
		{
			const auto* metadata = ConeBeamMetadata::get(set);
			return metadata && metadata->usingLegacyGeometry();
		}
	}

	GeometrySelfCalibration::GeometrySelfCalibration(SharedImageSet& projections, SharedImageSet* reference)
		: AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections)
		, m_reference(reference)
	{
		// Taken before any candidate is written to the metadata, as evaluate overwrites the
		// geometry in place.
		if (const auto* metadata = ConeBeamMetadata::get(projections))
			m_savedGeometry = metadata->geometry();
		if (auto* recon = getReconAlgorithm())
		{
			ImageDescriptorWorld volume = recon->volumeDescriptor();
			// The reconstruction takes over the reference's size and spacing, which lets the 3D
			// modes compare the two volumes directly. Without a usable reference a coarser grid is
			// chosen, since a full reconstruction runs for every candidate.
			if (m_reference && !m_reference->empty())
			{
				const ImageDescriptor& r = m_reference->get(0)->descriptor();
				volume.descriptor.width = r.width;
				volume.descriptor.height = r.height;
				volume.descriptor.slices = r.slices;
				volume.descriptor.spacing = r.spacing;
			}
			else
				volume = OptimisationSetup::coarseVolume(volume);
			volume.matrixToWorld = Eigen::Matrix4d::Identity();
			recon->setVolumeDescriptor(volume, true);
		}
		p_mode.setType(PropertiesDetail::ParamType(8));
		// The two modes that need a reference stand last, so leaving them out does not shift the
		// position of the others.
		p_mode.setAttribute("values", m_reference ? "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D, LocalNCC3D, Residual3D"
		                                          : "Residual2D, Sharpness3D, IsotropicTotalVariation, LocalNCC2D");
		m_optimizer = createDefaultOptimizer();
		buildSharpnessMetric();
		// Any of the measure's settings may come after the mode, from a file or the command line.
		for (auto* signal : {&p_mode.signalValueChanged, &p_enableThresholds.signalValueChanged, &p_sharpnessMinIntensity.signalValueChanged,
		                     &p_sharpnessMaxIntensity.signalValueChanged, &p_sharpnessBorder.signalValueChanged})
			m_metricConnections.push_back(signal->connect([this] { buildSharpnessMetric(); }));
		if (auto* recon = getReconAlgorithm(); recon && recon->solver())
			recon->solver()->p_forcePositivity.setValue(true);
	}

	GeometrySelfCalibration::~GeometrySelfCalibration()
	{
		// The slots capture this and rebuild m_sharpness, so they are disconnected before it is
		// released.
		for (auto& connection : m_metricConnections)
			if (connection)
				connection->disconnect();
		m_sharpness.reset();
	}

	// Accepts a non-empty legacy X-ray set, alone or with a non-empty CT volume, in either order.
	// Two X-ray sets are refused, because the second fills neither role. With a null `out` this is
	// a mere query and nothing is created.
	bool GeometrySelfCalibration::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		SharedImageSet* projections = nullptr;
		SharedImageSet* reference = nullptr;
		for (Data* d : data)
			if (auto* set = dynamic_cast<SharedImageSet*>(d))
			{
				if (!projections && set->modality() == Data::Modality::Xray)
					projections = set;
				else if (!reference && set->modality() == Data::Modality::CT)
					reference = set;
			}
		if (!projections || projections->empty() || !Utils::isConeBeamData(*projections) || !isLegacyConeBeam(*projections))
			return false;
		if (data.size() == 2 && (!reference || reference->empty()))
			return false;
		if (out)
			*out = new GeometrySelfCalibration(*projections, reference);
		return true;
	}

	// The one place that decides the direction of the search: the optimiser's setting and worst()
	// both follow it. A mode not named here is maximised, so a new measure where smaller is better
	// must be added.
	bool GeometrySelfCalibration::minimises(int mode)
	{
		return mode == Residual2D || mode == Residual3D;
	}

	// The infinity on the losing side of the current direction, so that a failed candidate cannot
	// beat one with a finite value: plus infinity when minimising, minus infinity when maximising.
	double GeometrySelfCalibration::worst() const
	{
		return minimises(p_mode.value()) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
	}

	// Leaves an existing metric alone in the other modes. Switching to Sharpness3D triggers a
	// rebuild through the mode's signal, so settings changed in the meantime are picked up then.
	void GeometrySelfCalibration::buildSharpnessMetric()
	{
		if (p_mode.value() != Sharpness3D)
			return;
		m_sharpness = OptimisationSetup::sharpnessMetric(p_sharpnessMinIntensity, p_sharpnessMaxIntensity, p_sharpnessBorder, p_enableThresholds);
	}

	std::shared_ptr<Optimizer> GeometrySelfCalibration::createDefaultOptimizer() const
	{
		std::vector<std::string> names;
		for (int i = 0; i < kParameterCount; ++i)
			names.emplace_back(ConeBeamParameters::parName(i));
		auto optimizer = std::make_shared<OptimizerNL>(kParameterCount, 34, nullptr, names);
		// By default three of the parameters move: detector offset, detector rotation and angle
		// range. The others stay at their current values unless the selection is changed.
		std::vector<bool> selection(kParameterCount, false);
		for (int i : {kDetectorOffset, kDetectorRotation, kAngleRange})
			selection[size_t(i)] = true;
		optimizer->setSelection(selection);
		std::vector<double> scale(kParameterCount, 1.0);
		scale[15] = scale[16] = 0.1;
		optimizer->setScale(scale);
		// Just an initial value; compute sets the direction from the mode before each run.
		optimizer->setMinimize(false);
		optimizer->setTolerance(0.01);
		optimizer->setInitialStep(1.0);
		optimizer->setMaxEvaluations(0);
		optimizer->setLogLevel(2);
		optimizer->setShowProgress(true);
		optimizer->setReturnBest(true);
		Log::log(Log::Info, kCategory, "Initialize default optimizer");
		return optimizer;
	}

	void GeometrySelfCalibration::configure(const Properties* p)
	{
		if (!p)
			return;
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configure(p);
		int metric = 0;
		p->param("metric", metric);
		if (!m_optimizer)
			return;
		m_optimizer->setMinimize(minimises(metric));
		std::vector<int> indices;
		if (const Properties* block = p->subProperties("Optimizer"); block && block->param("selection", indices))
		{
			// Cleared first, so that a valid list ends an earlier refusal.
			m_refusedSelection.reset();
			std::vector<bool> selection(size_t(m_optimizer->dimension()), false);
			// One bad index refuses the whole list instead of applying the rest of it. With 17
			// parameters, {0, 3} sets flags 0 and 3, while {0, 17} fails at 17: setSelection is
			// not called here and the list is kept as given.
			for (int i : indices)
				if (i < 0 || i >= kParameterCount || i >= m_optimizer->dimension())
					m_refusedSelection = indices;
				else
					selection[size_t(i)] = true;
			if (!m_refusedSelection)
				m_optimizer->setSelection(selection);
		}
	}

	void GeometrySelfCalibration::configuration(Properties* p) const
	{
		if (!p)
			return;
		AlgorithmReconstructionDecorator<OptimizingAlgorithm>::configuration(p);
		if (Properties* block = m_optimizer ? p->subProperties("Optimizer", true) : nullptr)
		{
			// compute sets the direction from the mode, so a given one would be dropped.
			block->removeParam("minimize");
			std::vector<int> indices;
			const auto& selection = m_optimizer->selection();
			for (size_t i = 0; i < selection.size(); ++i)
				if (selection[i])
					indices.push_back(int(i));
			// A refused list is written out unchanged, so the user sees what was entered and not
			// the selection still in force.
			block->setParam("selection", m_refusedSelection.value_or(indices));
			// The tilt, the last index, is refused by the check too (see compute).
			SettingLimits::mark(*block, "selection", 0.0, double(kTilt - 1));
		}
		bool thresholds = true;
		p->param("enableThresholds", thresholds);
		for (const char* key : {"sharpnessMinIntensity", "sharpnessMaxIntensity"})
		{
			// The existing attributes are read and extended, because setting just the new one
			// could drop what is already attached to the setting. The intensity limits are shown
			// only while thresholds are enabled.
			auto attributes = p->paramAttributes(key);
			attributes.emplace_back("hidden", thresholds ? "false" : "true");
			p->setParamAttributes(key, attributes);
		}
	}

	void GeometrySelfCalibration::compute()
	{
		if (m_projections.empty() || !getReconAlgorithm())
		{
			log(Log::Error, "Invalid cone-beam data configuration");
			return;
		}
		m_status = Error;
		auto* metadata = ConeBeamMetadata::get(m_projections);
		if (!metadata || !metadata->usingLegacyGeometry())
		{
			log(Log::Error, "Self-calibration refines the legacy geometry; this projection set holds per-frame geometry");
			return;
		}
		if ((p_mode.value() == LocalNCC3D || p_mode.value() == Residual3D) && !m_reference)
		{
			log(Log::Error, "This mode needs a reference volume");
			return;
		}
		if (!m_optimizer)
			m_optimizer = createDefaultOptimizer();
		// A larger dimension is accepted: the vectors are sized by the optimiser, the first 17
		// entries carry the geometry and the rest start at zero.
		if (m_optimizer->dimension() < kParameterCount)
		{
			log(Log::Error, "The optimizer must have 17 parameters");
			return;
		}
		const auto& selection = m_optimizer->selection();
		// The size check makes an index beyond the selection count as not moving.
		auto moves = [&selection](int i) { return size_t(i) < selection.size() && selection[size_t(i)]; };
		if (moves(kTilt))
		{
			// On a circular orbit a tilt is a vertical detector shift and a shift of the object,
			// which only the reconstruction's cone-beam error reflects; every measure puts its
			// optimum away from the true tilt, so refining it would make the geometry worse.
			log(Log::Error, "The tilt angle (Optimizer/selection 16) cannot be refined: a circular orbit does not show it");
			return;
		}
		m_optimizer->setCostFunction(this);
		m_optimizer->setProgress(progress());
		m_optimizer->setMinimize(minimises(p_mode.value()));

		// A reference into the metadata, so the writes after the run change the projection set
		// itself.
		ConeBeamGeometry& geometry = metadata->geometry();
		std::vector<double> x(size_t(m_optimizer->dimension()), 0.0);
		for (int i = 0; i < kParameterCount; ++i)
			x[size_t(i)] = geometry.par(i);
		// A separate copy, since run receives x and may change it; this is what gets restored when
		// no evaluation succeeds.
		const std::vector<double> start = x;
		m_optimizer->run(x);
		const bool succeeded = m_optimizer->successfulEvaluations() > 0;
		// The best candidate, or the start when nothing could be evaluated.
		const std::vector<double>& result = succeeded ? m_optimizer->bestParameters() : start;
		// Needed even after a failed run, because evaluate has left its last candidate in the
		// metadata.
		for (int i = 0; i < kParameterCount; ++i)
			geometry.par(i) = result[size_t(i)];
		if (!succeeded)
		{
			log(Log::Error, "No candidate geometry could be evaluated");
			return;
		}
		if (moves(kDetectorOffset) && moves(kDetectorShearX))
		{
			// A circular orbit sees where the rotation axis meets the detector, not how the two
			// parameters share it; their values alone mean nothing.
			const double axis = geometry.detOffsetX * geometry.sourceDetDistance / geometry.sourcePatDistance - geometry.detShearX;
			Log::log(Log::Warning, kCategory,
				"detOffsetX and detShearX moved together, which a circular orbit cannot tell apart: only their combination is refined, the rotation "
				"axis's image at detOffsetX * sourceDetDistance / sourcePatDistance - detShearX = " +
					std::to_string(axis) + " mm from the detector centre");
		}
		// Has to follow the run, since evaluate sets the status to Error for each candidate it
		// tries.
		m_status = Success;
	}

	// Cost of one candidate. A failure is reported as worst() and not as an abort, so the
	// optimiser can go on with other candidates. The geometry is not put back afterwards; that is
	// left to compute. The third argument is ignored.
	double GeometrySelfCalibration::evaluate(int n, const double* x, double*)
	{
		if (m_projections.empty() || !getReconAlgorithm())
			return worst();
		if (n < kParameterCount || !x)
		{
			log(Log::Error, "A candidate needs 17 parameters");
			return worst();
		}
		m_status = Error;
		auto* metadata = ConeBeamMetadata::get(m_projections);
		if (!metadata)
			return worst();
		// The reconstruction takes no geometry argument; the candidate reaches it through the
		// metadata, so this must come before recon->compute().
		for (int i = 0; i < kParameterCount; ++i)
			metadata->geometry().par(i) = x[i];
		ReconstructionAlgorithm* recon = getReconAlgorithm();
		recon->compute();
		SharedImageSet* volume = recon->reconstruction();
		if (recon->status() != Success || !volume || volume->empty())
		{
			log(Log::Info, "Failed to compute CT reconstruction");
			return worst();
		}
		const double value = cost(*volume);
		// cost reports failure as NaN, which compares false with every number and would give the
		// optimiser no usable order; worst() does.
		return std::isfinite(value) ? value : worst();
	}

	// Rates the reconstructed volume by the current mode. Whether a larger or a smaller value is
	// better depends on the mode, see minimises. NaN means that the measure could not be computed.
	double GeometrySelfCalibration::cost(SharedImageSet& volume)
	{
		const double nan = std::numeric_limits<double>::quiet_NaN();
		switch (p_mode.value())
		{
		case Residual2D:
		{
			// Projects the volume with the candidate geometry and compares the result with the
			// measured projections.
			L2Pow2 residual(std::make_unique<GlCBCTProjector>(volume, m_projections), &m_projections);
			CT::Status status = CT::Status::Success;
			const float value = residual.eval(volume, &status);
			return status == CT::Status::Success ? double(value) : nan;
		}
		case Sharpness3D:
			return m_sharpness ? m_sharpness->compute(*volume.get(-1)) : nan;
		case IsotropicTotalVariation:
		{
			IsotropicTV tv(volume);
			CT::Status status = CT::Status::Success;
			const float value = tv.eval(volume, &status);
			return status == CT::Status::Success ? double(value) : nan;
		}
		case LocalNCC2D:
		{
			// Borrows the projector and the projection data from the problem the reconstruction
			// has just solved, so this mode needs a solver with a data term that has a linear
			// residual.
			const OptimizationProblem* problem = getReconAlgorithm()->problem();
			const LinearResidual* residual = problem && problem->dataTerm() ? problem->dataTerm()->residual() : nullptr;
			if (!residual || !residual->A() || !residual->b())
				return nan;
			const SharedImageSet& b = *residual->b();
			// A separate container shaped like the measured data, so that the simulated
			// projections do not overwrite it.
			auto drr = detail::cloneContainer(b, PixelType::Float, 1);
			if (residual->A()->apply(volume, *drr) != CT::Status::Success)
			{
				log(Log::Error, "Failed to compute forward projections");
				return nan;
			}
			m_similarity.setPatchSize(9, 1, 0);
			if (drr->selection().empty())
				drr->setSelection(Selection::fromAll(drr->size()));
			// Mean over the frames that gave a finite value; the others drop out of both sum and
			// count. Values 0.8, NaN and 0.6 give 1.4 / 2 = 0.7, so a skipped frame does not pull
			// the mean down.
			double sum = 0.0;
			int count = 0;
			for (int i : drr->selection().indices(drr->size()))
			{
				m_similarity.clear();
				const bool first = m_similarity.setImage1(drr->get(i), drr->mask(i));
				if (!first)
					log(Log::Error, "Unable to set image 1 in similarity measure");
				const bool second = m_similarity.setImage2(m_projections.get(i), m_projections.mask(i));
				if (!second)
					log(Log::Error, "Unable to set image 2 in similarity measure");
				if (first && second)
					if (const double v = m_similarity.value(); std::isfinite(v))
					{
						sum += v;
						++count;
					}
			}
			if (p_debugMode.value())
				DataLogger::instance().log(*drr, "DRR");
			return count > 0 ? sum / count : 0.0;
		}
		case LocalNCC3D:
		{
			// The volumes are compared voxel by voxel, which needs matching grids. The constructor
			// sets this up from the reference, but the volume descriptor may have been changed
			// since.
			if (!m_reference || m_reference->empty() || !m_reference->get(0)->descriptor().isApprox(volume.get(0)->descriptor(), kCompareFlags))
			{
				log(Log::Warning, "Volumes not compatible");
				return nan;
			}
			m_similarity.setPatchSize(9, 1, 0);
			// m_similarity is a member reused by every evaluation, so the images of the previous
			// candidate are dropped first.
			m_similarity.clear();
			const bool first = m_similarity.setImage1(volume.get(0));
			if (!first)
				log(Log::Error, "Unable to set image 1 in SimilarityMeasure");
			const bool second = m_similarity.setImage2(m_reference->get(0));
			if (!second)
				log(Log::Error, "Unable to set image 2 in SimilarityMeasure");
			m_similarity.enableMasks(false, false);
			return first && second ? m_similarity.value() : nan;
		}
		// Handles Residual3D, the one listed mode without a case of its own.
		default:
		{
			if (!m_reference || m_reference->empty() || !m_reference->get(0)->descriptor().isApprox(volume.get(0)->descriptor(), kCompareFlags))
			{
				log(Log::Warning, "Volumes are not compatible");
				return nan;
			}
			// Without a projector the volume itself is compared with the reference, not its
			// projections.
			L2Pow2 residual(nullptr, m_reference);
			CT::Status status = CT::Status::Success;
			const float value = residual.eval(volume, &status);
			return status == CT::Status::Success ? double(value) : nan;
		}
		}
	}

	// Goes back to the geometry found at construction, not to the one before the latest run, so
	// several runs are undone together.
	void GeometrySelfCalibration::resetGeometry()
	{
		if (m_projections.empty())
		{
			log(Log::Error, "Invalid cone-beam data configuration");
			return;
		}
		if (auto* metadata = ConeBeamMetadata::get(m_projections))
			metadata->geometry() = m_savedGeometry;
	}
}
