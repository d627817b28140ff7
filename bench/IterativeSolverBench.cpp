// One SART and one SQS iteration next to one forward projection and one backprojection of the
// projector benchmark's problem: a float volume of n^3 voxels spanning 256 mm, `frames` frames over
// 360 degrees of d^2 pixels spanning 409.6 mm (source 1000 mm and detector 1536 mm from the
// source), b = A ball. The solver benchmarks run two iterations and time the second alone (manual
// time between its pre- and post-iteration events), so the once-per-solve column sums or curvature
// stay out, and so does the first iteration's building of programs and buffers (its CPU seconds are
// the counter "firstCpu"); SART's row sums, which every subset projects beside the volume, are part
// of every iteration. The solver's own share is 1 - (forward + backprojection) / iteration.
// The subset lines make the same pass over all frames as one projector call per subset of 20
// frames, with plain inputs (the backprojection adds into the volume): the projector's cost of
// subsets before the solvers' expressions. Every line's counter "cpu" holds process CPU seconds.
// Within the timed iteration the counters split the time into the projector's forward calls
// ("forward"), its backprojection calls ("backward") and the rest ("own"), each in seconds; the
// projector's calls include the evaluation of the solver's input and update expressions.
//
// The solver lines' counter "ratio" is the iteration's wall time over that of one whole-set
// forward projection plus one backprojection of the same problem, timed in the same benchmark
// right after the solve (their second call, so that neither builds programs): the cost of an
// iteration in units of its two projections.
//
// Arguments: n, frames, d. The default list holds the full problem (256, 360, 512) and a sixteenth
// of it per pass (128, 180, 256).
//
// BM_LargeSartIteration (512^3 voxels of 0.5 mm from 360 frames of 1024^2 pixels of 0.4 mm, the
// projections about 1.4 GiB) runs only when a filter names it ("--benchmark_filter=Large"): one
// SART iteration with its setup, its phases and the process's peak resident memory during the solve.
#include "bench/CircularOrbit.h"
#include "bench/ResidentMemory.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/Properties.h"
#include "host/core/Resource.h"
#include "bench/GlBenchMain.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/PolyWrapper.h"
#include "projectors/GlCBCTProjector.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SART.h"
#include "solvers/SQS.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr double sid = 1000.0, sdd = 1536.0;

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

	std::unique_ptr<SharedImageSet> projections(int frames, int pixels)
	{
		ImageDescriptor d(PixelType::Float, pixels, pixels);
		d.spacing = Eigen::Vector3d(409.6 / pixels, 409.6 / pixels, 1.0);
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			set->add(std::make_unique<TypedImage<float>>(d));
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		for (int i = 0; i < frames; ++i)
			Bench::placeOnCircle(*set, i, frames, d, sid, sdd);
		return set;
	}

	/// Wall-clock seconds and CPU seconds of the whole process (every thread, the GL driver's
	/// included), which the other loads of a shared machine disturb less than the wall clock.
	struct Seconds
	{
		double wall = 0.0, cpu = 0.0;

		static Seconds now()
		{
			timespec t{};
			clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
			return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(), double(t.tv_sec) + 1e-9 * double(t.tv_nsec)};
		}
		Seconds operator-(const Seconds& o) const { return {wall - o.wall, cpu - o.cpu}; }
		Seconds& operator+=(const Seconds& o)
		{
			wall += o.wall;
			cpu += o.cpu;
			return *this;
		}
	};

	/// Time spent in the projector's forward and backprojection calls since the start.
	struct ProjectorTime
	{
		Seconds forward, backward;
	};
	ProjectorTime projectorTime;

	/// The GPU projector, its calls timed into projectorTime.
	class TimedProjector : public GlCBCTProjector
	{
	public:
		using GlCBCTProjector::GlCBCTProjector;
		using GlCBCTProjector::apply;
		using GlCBCTProjector::applyAdjoint;

		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			const Seconds start = Seconds::now();
			const Status s = GlCBCTProjector::apply(input, in, out, update);
			projectorTime.forward += Seconds::now() - start;
			return s;
		}
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			const Seconds start = Seconds::now();
			const Status s = GlCBCTProjector::applyAdjoint(input, in, out, update);
			projectorTime.backward += Seconds::now() - start;
			return s;
		}
	};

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

	/// Runs one call per benchmark iteration; the counter "cpu" holds the process CPU seconds of a call.
	template <class Call>
	void timeCalls(benchmark::State& state, Call call)
	{
		Seconds total;
		for (auto _ : state)
		{
			const Seconds start = Seconds::now();
			if (call() != Status::Success)
				state.SkipWithError("projection failed");
			total += Seconds::now() - start;
		}
		state.counters["cpu"] = benchmark::Counter(total.cpu, benchmark::Counter::kAvgIterations);
	}

	void BM_Forward(benchmark::State& state)
	{
		Problem& p = problem(state);
		GlCBCTProjector a(*p.ball, *p.scratch);
		timeCalls(state, [&] { return a.apply(*p.ball, *p.scratch); });
	}

	void BM_Backprojection(benchmark::State& state)
	{
		Problem& p = problem(state);
		GlCBCTProjector a(*p.x, *p.b);
		timeCalls(state, [&] { return a.applyAdjoint(*p.b, *p.x); });
	}

	/// The solvers' subsets: every k-th frame, k = frames / subsetFrames, started at 0 .. k - 1.
	constexpr int subsetFrames = 20;
	std::vector<Selection> subsets(int frames)
	{
		const int k = std::max(1, frames / subsetFrames);
		std::vector<Selection> result;
		for (int first = 0; first < k; ++first)
		{
			std::vector<int> indices;
			for (int i = first; i < frames; i += k)
				indices.push_back(i);
			result.emplace_back(std::move(indices));
		}
		return result;
	}

	/// One pass over all frames as one projector call per subset, plain inputs and outputs: what
	/// the subsets cost the projector before the solvers' expressions.
	void BM_ForwardSubsets(benchmark::State& state)
	{
		Problem& p = problem(state);
		GlCBCTProjector a(*p.ball, *p.scratch);
		const auto list = subsets(p.scratch->size());
		timeCalls(state, [&] {
			for (const Selection& s : list)
			{
				p.scratch->setSelection(s);
				if (const Status status = a.apply(*p.ball, *p.scratch); status != Status::Success)
					return status;
			}
			p.scratch->setSelection(Selection());
			return Status::Success;
		});
	}

	void BM_BackprojectionSubsets(benchmark::State& state)
	{
		Problem& p = problem(state);
		GlCBCTProjector a(*p.x, *p.b);
		const auto list = subsets(p.b->size());
		// Each subset adds to the volume, as a solver's update does.
		const auto add = ImageMath::makePoly(ImageMath::ConstSetLeaf(*p.x) + ImageMath::Variable(1));
		timeCalls(state, [&] {
			for (const Selection& s : list)
			{
				p.b->setSelection(s);
				if (const Status status = a.applyAdjoint(*p.b, *p.x, add.get()); status != Status::Success)
					return status;
			}
			p.b->setSelection(Selection());
			return Status::Success;
		});
	}

	/// Times the second iteration between its events, and the projector's share of it; the
	/// first iteration (which builds the passes' programs and buffers) is timed alone.
	class IterationClock : public EventHandler
	{
	public:
		Seconds first, iteration;
		ProjectorTime projector;

	protected:
		void preIterationImpl(SharedImageSet&, Event, Progress*) override
		{
			m_projector = projectorTime;
			m_start = Seconds::now();
		}
		void postIterationImpl(SharedImageSet&, Event e, Progress*) override
		{
			if (e.iteration == 0)
			{
				first = Seconds::now() - m_start;
				projector = {projectorTime.forward - m_projector.forward, projectorTime.backward - m_projector.backward};
			}
			if (e.iteration != 1)
				return;
			iteration = Seconds::now() - m_start;
			projector = {projectorTime.forward - m_projector.forward, projectorTime.backward - m_projector.backward};
		}

	private:
		Seconds m_start;
		ProjectorTime m_projector;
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
			this->p_subsetSize.setValue(subsetFrames);
		}
		IterationClock* clock = nullptr;
	};

	/// Wall seconds of one whole-set forward projection of the ball plus one backprojection of its
	/// projections, the second of two calls each.
	double forwardPlusBack(Problem& p)
	{
		GlCBCTProjector forward(*p.ball, *p.scratch), backward(*p.x, *p.b);
		auto volumeCopy = volume(int(p.x->get(0)->descriptor().width), false);
		double seconds = 0.0;
		for (int round = 0; round < 2; ++round)
		{
			const Seconds start = Seconds::now();
			if (forward.apply(*p.ball, *p.scratch) != Status::Success || backward.applyAdjoint(*p.b, *volumeCopy) != Status::Success)
				return 0.0;
			seconds = (Seconds::now() - start).wall;
		}
		return seconds;
	}

	/// Counters per iteration: "forward", "backward" and "own" wall seconds (the projector's
	/// calls and the rest), and "cpu", "forwardCpu", "backwardCpu" process CPU seconds; "firstCpu"
	/// the process CPU seconds of the first iteration.
	template <class S>
	void BM_SolverIteration(benchmark::State& state)
	{
		Problem& p = problem(state);
		Seconds first, iteration, forward, backward;
		double projections = 0.0;
		for (auto _ : state)
		{
			LeastSquaresProblem lsq(*p.x, std::make_unique<TimedProjector>(*p.x, *p.b), *p.b);
			Timed<S> solver(lsq);
			if (solver.solve() != Status::Success)
				state.SkipWithError("solve failed");
			const IterationClock& clock = *solver.clock;
			state.SetIterationTime(clock.iteration.wall);
			first += clock.first;
			iteration += clock.iteration;
			forward += clock.projector.forward;
			backward += clock.projector.backward;
			state.PauseTiming();
			projections += forwardPlusBack(p);
			state.ResumeTiming();
		}
		auto perIteration = [&](double value) { return benchmark::Counter(value, benchmark::Counter::kAvgIterations); };
		state.counters["forward"] = perIteration(forward.wall);
		state.counters["backward"] = perIteration(backward.wall);
		state.counters["own"] = perIteration(iteration.wall - forward.wall - backward.wall);
		state.counters["cpu"] = perIteration(iteration.cpu);
		state.counters["forwardCpu"] = perIteration(forward.cpu);
		state.counters["backwardCpu"] = perIteration(backward.cpu);
		state.counters["firstCpu"] = perIteration(first.cpu);
		state.counters["ratio"] = projections > 0.0 ? iteration.wall / projections : 0.0;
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

namespace
{
	/// Resident memory of the process in GiB: its peak (VmHWM) or its current size (VmRSS).
	double residentGiB(const char* key) { return Kestrion::Bench::residentKiB(key) / (1024.0 * 1024.0); }

	using Kestrion::Bench::resetPeakMemory;

	/// The ball's projection through its centre (the mean of frame 0's four middle pixels) over its
	/// analytic chord, 200 mm at 0.02 per mm: about 1 where the forward pass reads the whole volume.
	double centreChordRatio(SharedImageSet& b)
	{
		const ImageDescriptor& d = b.get(0)->descriptor();
		const float* p = TypedImage<float>::cast(b.mem(0))->data();
		const size_t w = size_t(d.width), h = size_t(d.height);
		const double centre = 0.25 * (double(p[(h / 2 - 1) * w + w / 2 - 1]) + p[(h / 2 - 1) * w + w / 2] + p[h / 2 * w + w / 2 - 1] + p[h / 2 * w + w / 2]);
		return centre / (200.0 * 0.02);
	}

	/// The solved volume's mean within 50 mm of the ball's centre over the ball's value (0.02).
	double ballCoreMean(SharedImageSet& x)
	{
		const ImageDescriptor& d = x.get(0)->descriptor();
		const float* v = TypedImage<float>::cast(x.mem(0))->data();
		double sum = 0.0;
		std::int64_t count = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int k = 0; k < d.width; ++k)
				{
					const Eigen::Vector3d p = (Eigen::Vector3d(k, y, z) + Eigen::Vector3d::Constant(0.5) - 0.5 * Eigen::Vector3d(d.width, d.height, d.slices)).cwiseProduct(d.spacing);
					if (p.norm() < 50.0)
					{
						sum += v[(size_t(z) * d.height + y) * d.width + k];
						++count;
					}
				}
		return count ? sum / double(count) / 0.02 : 0.0;
	}

	/// One SART iteration of the large problem, run alone (its data take several GB): the
	/// projections of the ball are made, the ball released, then one iteration solved with the
	/// projections streamed to the GPU a subset at a time. Counters:
	/// "setup" the solve's wall seconds before the iteration (the column sums, the buffers),
	/// "iteration" its wall seconds, split into "forward", "backward" and "own"; "cpu" the
	/// iteration's process CPU seconds; "peakGiB" the process's peak resident memory from the
	/// start of the solve, "dataGiB" what the projections and the volume hold on the CPU;
	/// "forwardWhole" and "backWhole" the wall seconds of one whole-set forward projection (the
	/// ball's, which includes building its program) and one whole-set backprojection (the second
	/// of two after the solve), "ratio" the iteration over their sum and "cpuRatio" the same in CPU
	/// seconds; "chord" the ball's central projection over its analytic chord and "ballMean" the
	/// solved volume's mean about the ball's centre over the ball's value, which show that the
	/// passes read the whole volume.
	void BM_LargeSartIteration(benchmark::State& state)
	{
		const int n = int(state.range(0));
		for (auto _ : state)
		{
			auto b = projections(int(state.range(1)), int(state.range(2)));
			Seconds forwardWhole;
			{
				auto ball = volume(n, true);
				const Seconds begin = Seconds::now();
				GlCBCTProjector(*ball, *b).apply(*ball, *b);
				forwardWhole = Seconds::now() - begin;
				state.counters["chord"] = centreChordRatio(*b);
			}
			auto x = volume(n, false);
			const double dataGiB = (double(b->size()) * double(b->get(0)->descriptor().byteSize()) + double(x->get(0)->descriptor().byteSize())) /
			                       double(std::int64_t(1) << 30);
			resetPeakMemory();
			const Seconds start = Seconds::now();
			LeastSquaresProblem lsq(*x, std::make_unique<TimedProjector>(*x, *b), *b);
			Timed<SART> solver(lsq);
			// The projections get GPU copies a subset at a time, as a solve of a set larger than
			// GPU memory would have them.
			Properties streaming;
			streaming.addSubProperties("EventHandler")->setParam("memoryManagement", 1);
			solver.configure(&streaming);
			solver.p_maxIterations.setValue(1);
			if (solver.solve() != Status::Success)
				state.SkipWithError("solve failed");
			const Seconds total = Seconds::now() - start;
			const IterationClock& clock = *solver.clock;
			state.SetIterationTime(total.wall);
			state.counters["setup"] = total.wall - clock.first.wall;
			state.counters["iteration"] = clock.first.wall;
			state.counters["forward"] = clock.projector.forward.wall;
			state.counters["backward"] = clock.projector.backward.wall;
			state.counters["own"] = clock.first.wall - clock.projector.forward.wall - clock.projector.backward.wall;
			state.counters["cpu"] = clock.first.cpu;
			state.counters["peakGiB"] = residentGiB("VmHWM:");
			state.counters["dataGiB"] = dataGiB;
			state.counters["ballMean"] = ballCoreMean(*x);
			// The iteration against one whole-set forward projection (the ball's, its first call)
			// and one whole-set backprojection of the projections into the volume after the solve,
			// the second of two (the first gives every frame its GPU copy again).
			GlCBCTProjector back(*x, *b);
			Seconds backWhole;
			for (int round = 0; round < 2; ++round)
			{
				const Seconds backStart = Seconds::now();
				if (back.applyAdjoint(*b, *x) != Status::Success)
					state.SkipWithError("backprojection failed");
				backWhole = Seconds::now() - backStart;
			}
			state.counters["forwardWhole"] = forwardWhole.wall;
			state.counters["backWhole"] = backWhole.wall;
			state.counters["ratio"] = clock.first.wall / (forwardWhole.wall + backWhole.wall);
			state.counters["cpuRatio"] = clock.first.cpu / (forwardWhole.cpu + backWhole.cpu);
		}
	}
}

BENCHMARK(BM_Forward)->Apply(arguments);
BENCHMARK(BM_Backprojection)->Apply(arguments);
BENCHMARK(BM_ForwardSubsets)->Apply(arguments);
BENCHMARK(BM_BackprojectionSubsets)->Apply(arguments);
BENCHMARK(BM_SolverIteration<SART>)->Apply(solverArguments);
BENCHMARK(BM_SolverIteration<SQS>)->Apply(solverArguments);

int main(int argc, char** argv)
{
	Repository_KestrionCT shaders;
	// The large problem runs only when asked for by name: it takes minutes and several GB.
	for (int i = 1; i < argc; ++i)
		if (std::strstr(argv[i], "--benchmark_filter") && std::strstr(argv[i], "Large"))
			benchmark::RegisterBenchmark("BM_LargeSartIteration", BM_LargeSartIteration)
			    ->Args({512, 360, 1024})
			    ->Unit(benchmark::kSecond)
			    ->Iterations(1)
			    ->UseManualTime();
	const int result = Bench::runWithGlContext(argc, argv, [&] {
		registerConeBeamDataModel();
		Resource::addRepository(&shaders);
	});
	Resource::removeRepository(&shaders);
	return result;
}
