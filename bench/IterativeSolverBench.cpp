// One SART and one SQS iteration next to one forward projection and one backprojection of the
// same problem: a float volume of n^3 voxels spanning 256 mm, `frames` frames over 360 degrees of
// d^2 pixels spanning 512 mm (source 500 mm and detector 1000 mm from the source), b = A ball.
// The solver benchmarks run two iterations and time the second alone (manual time between its
// pre- and post-iteration events), so the once-per-solve column sums or curvature stay out. The
// solver's own share is 1 - (forward + backprojection) / iteration.
//
// Arguments: n, frames, d. The default list holds the full problem (256, 360, 512) and a sixteenth
// of it per pass (128, 180, 256).
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/Resource.h"
#include "host/gl/Context.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlCBCTProjector.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SART.h"
#include "solvers/SQS.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr double sid = 500.0, sdd = 1000.0;

	std::unique_ptr<SharedImageSet> volume(int n, bool ball)
	{
		ImageDescriptor d(PixelType::Float, n, n, n);
		d.spacing = Eigen::Vector3d::Constant(256.0 / n);
		auto image = std::make_unique<TypedImage<float>>(d);
		float* v = image->data();
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p = (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - 0.5 * n)) * d.spacing.x();
					*v++ = ball && p.norm() < 100.0 ? 0.02f : 0.0f;
				}
		return std::make_unique<SharedImageSet>(std::move(image));
	}

	/// A circular orbit about the world z axis.
	std::unique_ptr<SharedImageSet> projections(int frames, int pixels)
	{
		ImageDescriptor d(PixelType::Float, pixels, pixels);
		d.spacing = Eigen::Vector3d(512.0 / pixels, 512.0 / pixels, 1.0);
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			set->add(std::make_unique<TypedImage<float>>(d));
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		for (int i = 0; i < frames; ++i)
		{
			const double a = 2 * M_PI * i / frames;
			const Eigen::Vector3d x(std::cos(a), std::sin(a), 0), y(0, 0, -1), z(-std::sin(a), std::cos(a), 0);
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<1, 3>(0, 0) = x.transpose();
			m.block<1, 3>(1, 0) = y.transpose();
			m.block<1, 3>(2, 0) = z.transpose();
			m.block<3, 1>(0, 3) = -m.block<3, 3>(0, 0) * (z * (sdd - sid));
			GeometryUtils::applyFullGeometryRepresentation(
			    *set, GeometryUtils::FullGeometryRepresentation(Eigen::Vector3d(0, 0, -sdd), m, Eigen::Vector2i(i, frames), ImageDescriptorWorld(d)), i);
		}
		return set;
	}

	/// The problem of one argument triple, made once and kept for every benchmark that uses it.
	struct Problem
	{
		std::unique_ptr<SharedImageSet> ball, x, b, scratch;
	};

	Problem& problem(const benchmark::State& state)
	{
		static std::map<std::tuple<int64_t, int64_t, int64_t>, Problem> problems;
		const auto key = std::make_tuple(state.range(0), state.range(1), state.range(2));
		auto it = problems.find(key);
		if (it != problems.end())
			return it->second;
		// Only one problem is alive at a time: the full one takes several GB.
		problems.clear();
		Problem& p = problems[key];
		p.ball = volume(int(state.range(0)), true);
		p.x = volume(int(state.range(0)), false);
		p.b = projections(int(state.range(1)), int(state.range(2)));
		p.scratch = projections(int(state.range(1)), int(state.range(2)));
		GlCBCTProjector(*p.ball, *p.b).apply(*p.ball, *p.b);
		return p;
	}

	void BM_Forward(benchmark::State& state)
	{
		Problem& p = problem(state);
		GlCBCTProjector a(*p.ball, *p.scratch);
		for (auto _ : state)
			if (a.apply(*p.ball, *p.scratch) != Status::Success)
				state.SkipWithError("forward projection failed");
	}

	void BM_Backprojection(benchmark::State& state)
	{
		Problem& p = problem(state);
		GlCBCTProjector a(*p.x, *p.b);
		for (auto _ : state)
			if (a.applyAdjoint(*p.b, *p.x) != Status::Success)
				state.SkipWithError("backprojection failed");
	}

	/// Times the second iteration between its events.
	class IterationClock : public EventHandler
	{
	public:
		double seconds = 0.0;

	protected:
		void preIterationImpl(SharedImageSet&, Event e, Progress*) override
		{
			if (e.iteration == 1)
				m_start = std::chrono::steady_clock::now();
		}
		void postIterationImpl(SharedImageSet&, Event e, Progress*) override
		{
			if (e.iteration == 1)
				seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
		}

	private:
		std::chrono::steady_clock::time_point m_start;
	};

	template <class S>
	class Timed : public S
	{
	public:
		explicit Timed(OptimizationProblem& p)
			: S(p)
		{
			clock = static_cast<IterationClock*>(&this->addEventHandler(std::make_unique<IterationClock>()));
			this->p_maxIterations.setValue(2);
			this->p_subsetSize.setValue(20);
		}
		IterationClock* clock = nullptr;
	};

	template <class S>
	void BM_SolverIteration(benchmark::State& state)
	{
		Problem& p = problem(state);
		for (auto _ : state)
		{
			LeastSquaresProblem lsq(*p.x, std::make_unique<GlCBCTProjector>(*p.x, *p.b), *p.b);
			Timed<S> solver(lsq);
			if (solver.solve() != Status::Success)
				state.SkipWithError("solve failed");
			state.SetIterationTime(solver.clock->seconds);
		}
	}

	void sizes(benchmark::internal::Benchmark* b)
	{
		b->Args({128, 180, 256})->Args({256, 360, 512})->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);
	}
	void arguments(benchmark::internal::Benchmark* b)
	{
		sizes(b);
		b->UseRealTime();
	}
	void solverArguments(benchmark::internal::Benchmark* b)
	{
		sizes(b);
		b->UseManualTime();
	}
}

BENCHMARK(BM_Forward)->Apply(arguments);
BENCHMARK(BM_Backprojection)->Apply(arguments);
BENCHMARK(BM_SolverIteration<SART>)->Apply(solverArguments);
BENCHMARK(BM_SolverIteration<SQS>)->Apply(solverArguments);

int main(int argc, char** argv)
{
	std::string error;
	auto context = GL::Context::create(&error);
	if (!context)
	{
		std::fprintf(stderr, "No OpenGL context: %s\n", error.c_str());
		return 1;
	}
	std::printf("GL: %s | %s\n", context->renderer().c_str(), context->version().c_str());
	registerConeBeamDataModel();
	Repository_KestrionCT shaders;
	Resource::addRepository(&shaders);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	Resource::removeRepository(&shaders);
	return 0;
}
