/*
 * Backprojects a cone-beam scan, or a synthetic replacement for it, into the current solution x
 * without FDK's weights or ramp filter. The solver first backprojects the constant 1 for the whole
 * selection, then walks the frames in windows: each window is filled according to the chosen
 * filter mode and added to x. If normalisation is on, a last pass divides x by the mean
 * backprojected weight per selected frame.
 */
#include "reconstruction/GeneralizedBackprojection.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/Coordinates.h"
#include "imagemath/ImageMath.h"
#include "operators/IdentityOperator.h"
#include "projectors/CBCTProjector.h"
#include "reconstruction/FrameWindows.h"
#include "solvers/Functional.h"
#include "solvers/LaplaceOperator.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/LinearResidual.h"

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.Solver.GeneralizedBackprojection";

		ImageMath::SetLeaf leafOf(SharedImageSet& set) { return ImageMath::SetLeaf(&set, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}); }
	}

	GeneralizedBackprojection::GeneralizedBackprojection(OptimizationProblem& problem)
		: Solver(problem)
	{
		Functional* data = this->problem().dataTerm();
		// Stays null without a data term; solveImpl then fails through backprojectionInputs
		// instead of dereferencing it.
		m_residual = data ? const_cast<LinearResidual*>(data->residual()) : nullptr;
		p_subsetSize.setLabel("Subset Size");
		p_filter.setType(PropertiesDetail::ParamType(8));
		p_filter.setAttribute("values", "Identity, Laplace, Ones, ForwardProjectCenterBall");
	}

	GeneralizedBackprojection::~GeneralizedBackprojection() { disconnectAllSignals(); }

	bool GeneralizedBackprojection::isCompatible(const OptimizationProblem& problem) { return dynamic_cast<const DummyDevelopmentProblem*>(&problem) != nullptr; }

	Status GeneralizedBackprojection::solveImpl(Progress* progress)
	{
		const auto [A, measured] = detail::backprojectionInputs(m_residual, "GeneralizedBackprojection", logCategory);
		if (!A)
			return Status::Failed;
		// Clang 14 refuses to capture a structured binding in a lambda; a plain copy of the pointer it can.
		auto* const projector = A;
		const SharedImageSet& b = *measured;
		SharedImageSet& x = problem().currentSolution();
		const auto restore = detail::scopedSelection(&b, true);
		const int selected = detail::numSelected(&b, Selection::NoneSelectsAll);

		// Made before the walk narrows b's selection to single windows, so these sums cover the
		// same frames that x will accumulate.
		auto ones = x.clone();
		Status status = A->applyAdjoint(ImageMath::Scalar<double>(1.0), b, *ones);
		const IdentityOperator identity(b);
		const LaplaceOperator laplace(b);
		if (status != Status::Success)
			return status;
		// A size below 1 has no whole-set meaning here, unlike in FDK: x is left as it was.
		if (p_subsetSize.value() < 1)
			return Status::NothingDone;

		const int n = std::min(p_subsetSize.value(), b.size());
		auto sparse = detail::createSparseSharedImageSetContainer(b, n, PixelType::Float);
		SharedImageSet& container = *sparse.container;
		const int channels = x.get(0) ? x.get(0)->descriptor().channels : 1;
		// Every window, the first included, adds to x, so whatever x holds on entry stays in the
		// result.
		const auto accumulate = leafOf(x) + ImageMath::Variable(channels);
		const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(accumulate)>> update(accumulate);
		const ImageDescriptor volume = x.get(0) ? x.get(0)->descriptor() : ImageDescriptor();
		const Eigen::Vector3d centre(volume.width / 2.0, volume.height / 2.0, volume.slices / 2.0);
		// One within 2 pixels of the volume's centre, zero elsewhere; for 256 voxels a side the
		// centre is at 128 on each axis.
		const auto ball = ImageMath::select((ImageMath::makeCoordinates(x, ImageMath::PixelCoordinates) - ImageMath::ChannelWiseScalar<double, 3>(centre)).length() < 2.0, 1.0, 0.0);

		status = detail::forEachFrameWindow(b, sparse, n, progress, [&](const Selection&) {
			Status filled = Status::Success;
			switch (p_filter.value())
			{
			case Identity:
				filled = identity.apply(b, container);
				break;
			case Laplace:
				filled = laplace.apply(b, container);
				break;
			case Ones:
				filled = identity.apply(ImageMath::Scalar<double>(1.0), b, container);
				break;
			// Like Ones, this ignores b's pixel values; x is passed beside the ball expression,
			// whose coordinates are also taken from x.
			case ForwardProjectCenterBall:
				filled = projector->apply(ball, x, container);
				break;
			}
			if (filled != Status::Success)
				return filled;
			return projector->applyAdjoint(leafOf(container), container, x, &update);
		});
		if (status != Status::Success || !p_normalize.value())
			return status;
		auto volumeLeaf = leafOf(x);
		// Dividing the sums by N keeps x on the scale of a full sum over N frames. With 200
		// selected frames and unit weights, a voxel seen by 150 has 150 / 200 = 0.75, so its sum
		// is raised by 200 / 150.
		if (!volumeLeaf.assign(volumeLeaf.divideIfNotZero(leafOf(*ones) / double(selected))))
			return Status::Failed;
		return Status::Success;
	}
}
