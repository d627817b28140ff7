/*
 * Takes over the single isotropic total-variation term of a problem and applies it as normalised
 * descent steps between the solver's iterations. The constructor decides whether the handler is
 * active, the start event arms the reference measurement, and the first post-iteration call takes
 * it before changing the volume.
 */
#include "solvers/AsdPocs.h"

#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "imagemath/ImageMath.h"
#include "solvers/IsotropicTV.h"

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		/// The L2 norm over every image, channel and voxel of the set.
		double norm(const SharedImageSet& set)
		{
			return std::sqrt(ImageMath::Array<const SharedImageSet>(set).squaredl2Norm(Selection::fromAll(set.size())).sum());
		}
	}

	AsdPocs::AsdPocs(OptimizationProblem& problem)
	{
		// Disabled first, so the early return below leaves the handler off.
		setEnabled(false);
		auto& terms = problem.regTerms();
		if (terms.size() != 1 || !dynamic_cast<const IsotropicTV*>(terms.front().functional))
			return;
		Log::log(Log::Info, "", "TV regularization detected. Adding ASD-POCS step.");
		setEnabled(true);
		// The solver now skips the term, while m_tvTerm still reaches its weight and gradient; the
		// term must therefore stay at this address.
		terms.front().enabled = false;
		m_tvTerm = &terms.front();
	}

	AsdPocs::~AsdPocs() = default;

	void AsdPocs::startImpl(SharedImageSet&, Event, Progress*) { m_measureReferenceNorm = true; }

	void AsdPocs::postIterationImpl(SharedImageSet& x, Event, Progress* progress)
	{
		if (!m_tvTerm)
			return;
		if (!m_gradientWork)
			m_gradientWork = x.clone();
		if (m_measureReferenceNorm)
		{
			// Measured before any descent step and kept for the whole solve, so step lengths do
			// not drift with the volume.
			m_referenceNorm = static_cast<float>(norm(x));
			m_measureReferenceNorm = false;
		}
		Progress::Task task(progress, "TV steps...", p_numAdsPocsIterations.value());
		for (int k = 0; k < p_numAdsPocsIterations.value(); ++k)
		{
			if (task.wasCancelled())
				break;
			if (const Status status = m_tvTerm->functional->gradient(x, *m_gradientWork); status != Status::Success)
			{
				Log::log(Log::Error, "", "ASD-POCS step stopped: the total-variation gradient failed with status " + std::to_string(static_cast<int>(status)) + ".");
				break;
			}
			const double gNorm = norm(*m_gradientWork);
			// A vanishing gradient gives no direction (and 0/0 would fill the volume with NaN); the
			// volume does not change, so neither would any later step.
			if (!(gNorm > 0.0) || !std::isfinite(gNorm))
				break;
			// Dividing by the gradient norm fixes the step length: weight 0.01, reference 500 and
			// gNorm 20 give alpha 0.25, hence a step of 0.25 * 20 = 5.
			const double alpha = static_cast<double>(*m_tvTerm->weight * m_referenceNorm) / gNorm;
			ImageMath::Array<SharedImageSet> volume(x);
			volume.assign(volume - ImageMath::Scalar<double>(alpha) * ImageMath::Array<SharedImageSet>(*m_gradientWork));
			task.incrementStep();
		}
	}
}
