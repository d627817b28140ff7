// The iterative solvers with the GL cone-beam projector: a ball phantom reconstructed by each
// solver (error inside the reconstructable region, data residual per iteration, MLEM's sign), a
// partial frame selection against a copy of the selected frames, and the statuses of failed
// projector passes.
#include "host/core/LogCapture.h"
#include "imagemath/PolyWrapper.h"
#include "projectors/GlCBCTProjector.h"
#include "host/lib/Progress.h"
#include "solvers/CG.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/MLEM.h"
#include "solvers/SART.h"
#include "solvers/SQS.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/solvers/SolverFixtures.h"
#include "tests/support/GlContext.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ProjectorTest;

namespace
{
	class IterativeSolversGl : public Test::GlTest
	{
		ShaderRepository m_shaders;
	};

	/// A solver whose handler list the test can extend.
	template <class S>
	class Probed : public S
	{
	public:
		using S::S;
		using Solver::addEventHandler;
	};

	/// One solver under test: its name, how it is made and configured.
	struct SolverCase
	{
		const char* name;
		std::function<std::unique_ptr<Solver>(OptimizationProblem&)> make;
	};

	template <class S>
	SolverCase solverCase(const char* name, int iterations, int subsetSize)
	{
		return {name, [=](OptimizationProblem& p) {
			        auto s = std::make_unique<Probed<S>>(p);
			        s->p_maxIterations.setValue(iterations);
			        if constexpr (std::is_base_of_v<IterativeOSSolver, S>)
				        s->p_subsetSize.setValue(subsetSize);
			        return std::unique_ptr<Solver>(std::move(s));
		        }};
	}

	/// Adds a handler to whichever probed solver it is.
	void addHandler(Solver& solver, std::unique_ptr<EventHandler> handler)
	{
		if (auto* s = dynamic_cast<Probed<SART>*>(&solver))
			s->addEventHandler(std::move(handler));
		else if (auto* q = dynamic_cast<Probed<SQS>*>(&solver))
			q->addEventHandler(std::move(handler));
		else if (auto* m = dynamic_cast<Probed<MLEM>*>(&solver))
			m->addEventHandler(std::move(handler));
		else if (auto* c = dynamic_cast<Probed<CG>*>(&solver))
			c->addEventHandler(std::move(handler));
	}

	/// |A x - b| over every frame, with a projector and scratch set of its own, after every iteration.
	class ResidualProbe : public EventHandler
	{
	public:
		ResidualProbe(const SharedImageSet& x, const SharedImageSet& b)
			: m_b(b)
			, m_scratch(detail::cloneContainer(b, PixelType::Float))
			, m_projector(x, *m_scratch)
		{
			m_scratch->setSelection(Selection());
		}
		std::vector<double> norms;

		double norm(SharedImageSet& x)
		{
			EXPECT_EQ(m_projector.apply(x, *m_scratch), Status::Success);
			double sum = 0.0;
			for (int i = 0; i < m_b.size(); ++i)
			{
				const auto& p = TestSupport::typed<float>(*m_scratch, i);
				const auto& q = TestSupport::typed<float>(const_cast<SharedImageSet&>(m_b), i);
				for (std::int64_t k = 0; k < p.elementCount(); ++k)
					sum += std::pow(double(p.data()[k]) - double(q.data()[k]), 2);
			}
			return std::sqrt(sum);
		}

	protected:
		void startImpl(SharedImageSet& x, Event, Progress*) override { norms.push_back(norm(x)); }
		void postIterationImpl(SharedImageSet& x, Event, Progress*) override { norms.push_back(norm(x)); }

	private:
		const SharedImageSet& m_b;
		std::unique_ptr<SharedImageSet> m_scratch;
		GlCBCTProjector m_projector;
	};

	/// Ball of 25 mm at 0.02/mm with two balls of 8 mm inside at +50 % and -50 %.
	double phantomValue(const Eigen::Vector3d& p, double spacing)
	{
		const Eigen::Vector3d left(-11, 0, 0), right(11, 0, 0);
		return ball(Eigen::Vector3d::Zero(), 25, 0.02, spacing)(p) + ball(right, 8, 0.01, spacing)(p) + ball(left, 8, -0.01, spacing)(p);
	}

	/// The reconstructable region of the circular orbit, shrunk to 0.9 of the volume's half
	/// width: seen from the source, a voxel lies within the detector's upper and lower edge rays.
	std::vector<bool> fieldOfView(int n, double spacing, const Orbit& o)
	{
		const double coneHalfAngle = std::atan(0.5 * o.height * o.pixel / o.sdd);
		const double radius = 0.9 * 0.5 * n * spacing;
		std::vector<bool> inside(size_t(n) * n * n);
		auto centre = [&](int i) { return (i + 0.5) * spacing - 0.5 * n * spacing; };
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double r = std::hypot(centre(x), centre(y));
					const double phi = std::atan2(centre(z), o.sid - r);
					inside[(size_t(z) * n + y) * n + x] = r <= radius && std::abs(phi) <= coneHalfAngle;
				}
		return inside;
	}

	/// One solver's reconstruction of the phantom: the error inside the reconstructable region
	/// against a baseline, and either a falling data residual or a non-negative volume.
	struct PhantomCase
	{
		SolverCase solver;
		float start;
		bool monotone;
		double baseline; ///< relative L2 error inside the region
		const char* reason;
	};

	void PrintTo(const PhantomCase& c, std::ostream* os) { *os << c.solver.name; }

	constexpr int phantomFrames = 60;

	// Baselines: the measured error with about 25 % headroom for other rasterisers.
	const PhantomCase phantomCases[] = {
	    {solverCase<SART>("SART", 5, 10), 0.0f, true, 0.10,
	     "ordered subsets with row and column normalisation: 6 subsets of 10 frames per pass; measured 0.081"},
	    {solverCase<SQS>("SQS", 10, phantomFrames), 0.0f, true, 0.23,
	     "one subset per iteration: the separable curvature bound gives short steps; measured 0.186"},
	    {solverCase<MLEM>("MLEM", 5, 10), 1.0f, false, 0.035,
	     "multiplicative steps from 1.0 suit the positive, noise-free data; measured 0.027"},
	    {solverCase<CG>("CG", 10, 0), 0.0f, true, 0.06, "Krylov steps on the normal equations, no subsets; measured 0.048"},
	};

	// The solvers share nothing but the phantom's data, so each runs as a test of its own and
	// the four spread over the test runner's processes.
	class PhantomReconstructions : public IterativeSolversGl, public testing::WithParamInterface<PhantomCase>
	{
	};

	TEST_P(PhantomReconstructions, ErrorInsideTheRegionAndResidualOrSign)
	{
		// The 64 mm cube and 128 mm detector of a 64^3 / 128^2 / 90-frame set-up, sampled coarser
		// (48^3 voxels, 96^2 pixels, 60 frames) so that the sanitizer build stays quick.
		const int n = 48;
		const double spacing = 64.0 / n;
		Orbit o;
		o.frames = phantomFrames;
		o.width = o.height = 96;
		o.pixel = 128.0 / o.width;
		auto phantom = volumeSet(n, spacing, [&](const Eigen::Vector3d& p) { return phantomValue(p, spacing); });
		auto b = projectionSet(o);
		ASSERT_EQ(GlCBCTProjector(*phantom, *b).apply(*phantom, *b), Status::Success);
		const std::vector<bool> inside = fieldOfView(n, spacing, o);

		const PhantomCase& c = GetParam();
		auto x = volumeSet(n, spacing, [&](const Eigen::Vector3d&) { return c.start; });
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		auto solver = c.solver.make(problem);
		auto probe = std::make_unique<ResidualProbe>(*x, *b);
		ResidualProbe* residual = probe.get();
		addHandler(*solver, std::move(probe));
		Log::Capture log;
		ASSERT_EQ(solver->solve(), Status::Success) << [&] {
			std::string text;
			for (const auto& e : log.entries())
				text += e.category + ": " + e.message + "\n";
			return text;
		}();

		const float* v = TestSupport::typed<float>(*x, 0).data();
		const float* truth = TestSupport::typed<float>(*phantom, 0).data();
		double error = 0.0, norm = 0.0, minimum = INFINITY;
		for (size_t k = 0; k < inside.size(); ++k)
		{
			minimum = std::min(minimum, double(v[k]));
			if (!inside[k])
				continue;
			error += std::pow(double(v[k]) - truth[k], 2);
			norm += std::pow(double(truth[k]), 2);
		}
		const double relative = std::sqrt(error / norm);
		std::printf("%s: relative error %.4f, residuals", c.solver.name, relative);
		for (double r : residual->norms)
			std::printf(" %.4g", r);
		std::printf("\n");
		EXPECT_LT(relative, c.baseline) << c.reason;
		if (c.monotone)
			for (size_t k = 1; k < residual->norms.size(); ++k)
				EXPECT_LE(residual->norms[k], residual->norms[k - 1] * (1 + 1e-5)) << "iteration " << k - 1;
		else
			EXPECT_GE(minimum, 0.0);
	}

	INSTANTIATE_TEST_SUITE_P(IterativeSolversGl, PhantomReconstructions, testing::ValuesIn(phantomCases),
	                         [](const testing::TestParamInfo<PhantomCase>& info) { return std::string(info.param.solver.name); });
}

namespace
{
	const SolverCase partialCases[] = {solverCase<SART>("SART", 2, 10), solverCase<SQS>("SQS", 2, 10), solverCase<MLEM>("MLEM", 2, 10)};

	TEST_F(IterativeSolversGl, PartialSelectionEqualsACopyOfTheSelectedFrames)
	{
		const int n = 16;
		const double spacing = 2.0;
		Orbit all;
		all.frames = 100;
		all.width = all.height = 40;
		all.pixel = 2.0;
		// The first 50 frames of the 100-frame orbit, each moved back onto its place in that orbit.
		Orbit half = all;
		half.frames = 50;
		half.motion = [&](int i) {
			return Eigen::Matrix4d(worldToDetector(2 * M_PI * i / all.frames, all.sid, all.sdd).inverse() *
			                       worldToDetector(2 * M_PI * i / half.frames, half.sid, half.sdd));
		};
		auto phantom = volumeSet(n, spacing, ball(Eigen::Vector3d(2, -1, 0), 11, 0.02, spacing));
		auto b = projectionSet(all);
		auto copy = projectionSet(half);
		ASSERT_EQ(GlCBCTProjector(*phantom, *b).apply(*phantom, *b), Status::Success);
		ASSERT_EQ(GlCBCTProjector(*phantom, *copy).apply(*phantom, *copy), Status::Success);
		// Frames 50-99 are measured too, with values that would show in the volume.
		b->setSelection(Selection::fromRange(50, 100));
		ASSERT_EQ(GlCBCTProjector(*phantom, *b).apply(ImageMath::Scalar<float>(5.0f), *phantom, *b), Status::Success);
		b->setSelection(Selection::fromRange(0, 50));
		for (int i = 0; i < 50; ++i)
			ASSERT_TRUE(Kestrion::Test::values(*b, i) == Kestrion::Test::values(*copy, i)) << "frame " << i;

		for (const SolverCase& c : partialCases)
		{
			SCOPED_TRACE(c.name);
			const float start = std::string(c.name) == "MLEM" ? 1.0f : 0.0f;
			auto x = volumeSet(n, spacing, [&](const Eigen::Vector3d&) { return start; });
			auto y = volumeSet(n, spacing, [&](const Eigen::Vector3d&) { return start; });
			LeastSquaresProblem selected(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
			LeastSquaresProblem copied(*y, std::make_unique<GlCBCTProjector>(*y, *copy), *copy);
			ASSERT_EQ(c.make(selected)->solve(), Status::Success);
			ASSERT_EQ(c.make(copied)->solve(), Status::Success);
			const std::vector<float> a = Kestrion::Test::values(*x, 0), e = Kestrion::Test::values(*y, 0);
			const float peak = *std::max_element(e.begin(), e.end());
			ASSERT_GT(peak, 0.005f);
			double worst = 0.0;
			for (size_t k = 0; k < a.size(); ++k)
				worst = std::max(worst, double(std::abs(a[k] - e[k])));
			EXPECT_LE(worst, 1e-4 * peak);
			EXPECT_TRUE(b->selection() == Selection::fromRange(0, 50));
		}
	}

	// A cancellation reaches the projector's passes: a solve cancelled before it starts ends within
	// the first backprojection pass of its set-up, not after every frame, and leaves the volume as
	// it was.
	TEST_F(IterativeSolversGl, CancellationEndsTheSolveWithinOnePass)
	{
		Orbit orbit;
		orbit.frames = 100;
		orbit.width = orbit.height = 24;
		orbit.pixel = 3.0;
		auto b = projectionSet(orbit);
		ASSERT_GT(orbit.frames, GlCBCTProjector::framesPerPass(orbit.frames));
		for (const SolverCase& c : partialCases)
		{
			SCOPED_TRACE(c.name);
			auto x = volumeSet(8, 4.0, [](const Eigen::Vector3d&) { return 0.5; });
			auto projector = std::make_unique<GlCBCTProjector>(*x, *b);
			const GlCBCTProjector& watched = *projector;
			LeastSquaresProblem problem(*x, std::move(projector), *b);
			Progress progress;
			progress.cancel();
			auto solver = c.make(problem);
			Kestrion::Test::keepStartingVolume(*solver);
			EXPECT_EQ(solver->solve(&progress), Status::Cancelled);
			EXPECT_LE(watched.lastBackprojectionPasses(), 1);
			const std::vector<float> v = Kestrion::Test::values(*x, 0);
			EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float f) { return f == 0.5f; }));
		}
	}

	TEST_F(IterativeSolversGl, FailedProjectorPassesEndTheSolve)
	{
		// Projections without ConeBeamMetadata: the projector refuses every pass with Failed.
		auto x = volumeSet(8, 4.0, [](const Eigen::Vector3d&) { return 0.5; });
		auto b = TestSupport::makeSet<float>(12, 16, 16, 1, 1, [](int, int, int, int, int) { return 1.0; });
		x->setSelection(Selection(std::vector<int>{0}));
		struct Case
		{
			SolverCase solver;
			const char* category;
			const char* message;
		};
		const Case cases[] = {
		    {solverCase<SART>("SART", 2, 4), "CT.Solver.SART", "Failed to compute column sums"},
		    {solverCase<MLEM>("MLEM", 2, 4), "CT.Solver.MLEM", "Failed to compute the sensitivity"},
		    {solverCase<SQS>("SQS", 2, 4), nullptr, nullptr},
		    {solverCase<CG>("CG", 2, 0), nullptr, nullptr},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.solver.name);
			LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
			Log::Capture log;
			auto solver = c.solver.make(problem);
			Kestrion::Test::keepStartingVolume(*solver);
			EXPECT_EQ(solver->solve(), Status::Failed);
			if (c.message)
			{
				EXPECT_EQ(log.count(c.message), 1u);
				EXPECT_EQ(log.entries(c.category, Log::Error).size(), 1u);
			}
			const std::vector<float> v = Kestrion::Test::values(*x, 0);
			EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float f) { return f == 0.5f; }));
			EXPECT_TRUE(x->selection() == Selection(std::vector<int>{0}));
		}
	}
}

namespace
{
	/// The relative error inside a region after every iteration, and the smallest voxel after
	/// every subset.
	class ErrorProbe : public EventHandler
	{
	public:
		ErrorProbe(std::vector<float> truth, std::vector<bool> inside)
			: m_truth(std::move(truth))
			, m_inside(std::move(inside))
		{
		}
		std::vector<double> errors;
		double minimum = INFINITY;

	protected:
		void postSubIterationImpl(SharedImageSet& x, Event, Progress*, const Selection&) override
		{
			const std::vector<float> v = Kestrion::Test::values(x, 0);
			minimum = std::min(minimum, double(*std::min_element(v.begin(), v.end())));
		}
		void postIterationImpl(SharedImageSet& x, Event, Progress*) override
		{
			const std::vector<float> v = Kestrion::Test::values(x, 0);
			double error = 0.0, norm = 0.0;
			for (size_t k = 0; k < v.size(); ++k)
				if (m_inside[k])
				{
					error += std::pow(double(v[k]) - m_truth[k], 2);
					norm += std::pow(double(m_truth[k]), 2);
				}
			errors.push_back(std::sqrt(error / norm));
		}

	private:
		std::vector<float> m_truth;
		std::vector<bool> m_inside;
	};

	// MLEM with Nesterov momentum on the phantom: the extrapolation between subsets must not take
	// voxels below 0, where the multiplicative update has no meaning and the solve diverges. The
	// error inside the reconstructable region falls at every one of ten iterations, and no voxel
	// is negative after any subset.
	TEST_F(IterativeSolversGl, MlemWithMomentumFallsMonotonicallyAndStaysNonNegative)
	{
		// The 64 mm cube and 128 mm detector of a 64^3 / 128^2 / 90-frame set-up, at half the
		// sampling, in subsets of 5 frames so that the momentum builds up over 9 subsets.
		const int n = 32;
		const double spacing = 64.0 / n;
		Orbit o;
		o.frames = 45;
		o.width = o.height = 64;
		o.pixel = 128.0 / o.width;
		auto phantom = volumeSet(n, spacing, [&](const Eigen::Vector3d& p) { return phantomValue(p, spacing); });
		auto b = projectionSet(o);
		ASSERT_EQ(GlCBCTProjector(*phantom, *b).apply(*phantom, *b), Status::Success);

		auto x = volumeSet(n, spacing, [](const Eigen::Vector3d&) { return 1.0; });
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		auto solver = solverCase<MLEM>("MLEM", 10, 5).make(problem);
		dynamic_cast<IterativeOSSolver&>(*solver).p_nesterov.setValue(true);
		auto probe = std::make_unique<ErrorProbe>(Kestrion::Test::values(*phantom, 0), fieldOfView(n, spacing, o));
		const ErrorProbe& seen = *probe;
		addHandler(*solver, std::move(probe));
		ASSERT_EQ(solver->solve(), Status::Success);

		std::printf("MLEM with momentum: relative errors");
		for (double e : seen.errors)
			std::printf(" %.4g", e);
		std::printf(", smallest voxel %.4g\n", seen.minimum);
		ASSERT_EQ(seen.errors.size(), 10u);
		for (size_t k = 1; k < seen.errors.size(); ++k)
			EXPECT_LT(seen.errors[k], seen.errors[k - 1]) << "iteration " << k;
		EXPECT_LT(seen.errors.back(), 0.01) << "measured 0.0047";
		EXPECT_GE(seen.minimum, 0.0);
	}
}

namespace
{
	/// The most frames of b that held GPU copies at any sub-iteration's start or end.
	class GpuCopiesProbe : public EventHandler
	{
	public:
		explicit GpuCopiesProbe(const SharedImageSet& b)
			: m_b(b)
		{
		}
		int most = -1;

	protected:
		void preSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection&) override { count(); }
		void postSubIterationImpl(SharedImageSet&, Event, Progress*, const Selection&) override { count(); }

	private:
		void count()
		{
			int n = 0;
			for (int i = 0; i < m_b.size(); ++i)
				n += m_b.get(i)->hasGl() ? 1 : 0;
			most = std::max(most, n);
		}
		const SharedImageSet& m_b;
	};

	TEST_F(IterativeSolversGl, SartLeavesTheProjectionsInMemoryUnderASoftwareDriver)
	{
		// Under a software driver the projector's passes read b's CPU copies, and GPU copies of
		// b would take the same memory again; elsewhere the default policy uploads b whole.
		Orbit o;
		o.frames = 24;
		o.width = o.height = 48;
		o.pixel = 128.0 / o.width;
		const int n = 24;
		const double spacing = 64.0 / n;
		auto phantom = volumeSet(n, spacing, [&](const Eigen::Vector3d& p) { return phantomValue(p, spacing); });
		auto b = projectionSet(o);
		ASSERT_EQ(GlCBCTProjector(*phantom, *b).apply(*phantom, *b), Status::Success);
		for (int i = 0; i < b->size(); ++i)
			b->get(i)->setGl(nullptr);
		auto x = volumeSet(n, spacing, [](const Eigen::Vector3d&) { return 0.0; });
		LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
		auto solver = solverCase<SART>("SART", 1, 6).make(problem);
		auto probe = std::make_unique<GpuCopiesProbe>(*b);
		const GpuCopiesProbe& seen = *probe;
		addHandler(*solver, std::move(probe));
		ASSERT_EQ(solver->solve(), Status::Success);
		EXPECT_EQ(seen.most, GL::rendersInSoftware() ? 0 : b->size());
	}
}
