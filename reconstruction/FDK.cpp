#include "reconstruction/FDK.h"

#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "geometry/CosProjectionAngle.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/Log.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Limits.h"
#include "host/gl/Program.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/gl/TextureRecycler.h"
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "projectors/CBCTProjector.h"
#include "projectors/ProcessorCoverage.h"
#include "reconstruction/ConvolutionFilter.h"
#include "reconstruction/FDKPlan.h"
#include "reconstruction/FrameWindows.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/ParkerWeights.h"
#include "reconstruction/WangWeights.h"
#include "solvers/Functional.h"
#include "solvers/LinearResidual.h"
#include "solvers/MemoryManager.h"

#include <Eigen/Core>
#include <epoxy/gl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* logCategory = "CT.Solver.FDK";
		constexpr double kPi = 3.141592653589793;
		// Frames per window of the weights' backprojection in whole-set mode (the default subset size).
		constexpr int s_weightWindow = 100;
		// Frames' worth of GPU storage passed on from a frame of b that has been filtered to the next
		// one uploaded: one would do, a few cover a filter that reads its frames ahead.
		constexpr int s_recycledFrames = 8;
		// The standard handler list puts the projection-memory handler fifth (Solver's constructor).
		constexpr size_t memoryManagerPosition = 4;

		ImageMath::SetLeaf leafOf(SharedImageSet& set) { return ImageMath::SetLeaf(&set, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}); }
		ImageMath::ConstSetLeaf leafOf(const SharedImageSet& set)
		{
			return ImageMath::ConstSetLeaf(&set, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
		}

		LinearResidual* residualOf(OptimizationProblem& problem)
		{
			Functional* data = problem.dataTerm();
			return data ? const_cast<LinearResidual*>(data->residual()) : nullptr;
		}

		/// The process's peak resident memory so far (KiB), 0 where the system does not say.
		long peakResidentKiB()
		{
			std::ifstream status("/proc/self/status");
			std::string line;
			while (std::getline(status, line))
				if (line.rfind("VmHWM:", 0) == 0)
					return std::strtol(line.c_str() + 6, nullptr, 10);
			return 0;
		}

		/// Time spent in one phase of a solve and the process's peak memory when it last ended.
		struct Phase
		{
			double seconds = 0.0;
			long peakKiB = 0;
		};

		/// Phases of a solve, logged at the debug level. Only while that level is logged does each
		/// phase wait for the GPU to finish, so that its work (and the memory it takes) is counted
		/// in it.
		class PhaseClock
		{
		public:
			PhaseClock()
				: m_enabled(Log::isAccepted(Log::Debug, logCategory))
			{
			}
			template <class F>
			auto run(Phase& phase, const F& f)
			{
				const auto start = std::chrono::steady_clock::now();
				auto result = f();
				if (m_enabled)
				{
					GL::finish();
					phase.peakKiB = peakResidentKiB();
				}
				phase.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
				return result;
			}

		private:
			bool m_enabled;
		};

		/// GPU copies of the set's selected frames, current now, so that expressions writing them
		/// run on the GPU. A frame that cannot live there stays on the CPU (logged), where the
		/// engine still evaluates it.
		void makeGpuCurrent(SharedImageSet& set)
		{
			for (int i : set.selection().indices(set.size(), Selection::NoneSelectsAll))
				GL::currentTexture(*set.get(i));
		}

		/// Freed heap memory goes back to the system. The passes free many blocks below the heap's
		/// mapping threshold (frames of a few MiB: filtered frames, their GPU copies, evaluated
		/// inputs), which would otherwise stay resident beside what the solve makes next and beside
		/// x while it is downloaded.
		void returnFreedMemory()
		{
#ifdef __GLIBC__
			malloc_trim(0);
#endif
		}

		/// Whether every byte of the buffer is zero; stops at the first block that is not.
		bool allZero(const void* data, std::int64_t bytes)
		{
			const auto* p = static_cast<const unsigned char*>(data);
			constexpr std::int64_t block = std::int64_t(1) << 16;
			for (std::int64_t first = 0; first < bytes; first += block)
			{
				unsigned char any = 0;
				const std::int64_t end = std::min(bytes, first + block);
				for (std::int64_t k = first; k < end; ++k)
					any |= p[k];
				if (any)
					return false;
			}
			return true;
		}

		/// The CPU copies of the set's selected frames that hold only zeros (the initialisation
		/// writes them) give their pages back, and still read as zero: uploaded as they are, the
		/// volume would be held twice for a moment, on the GPU and in written pages of zeros.
		void releaseZeroPages(SharedImageSet& set)
		{
			for (int i : set.selection().indices(set.size(), Selection::NoneSelectsAll))
				if (SharedImage* frame = set.get(i); frame && frame->isMemCurrent() && !frame->isGlCurrent())
					if (MemImage* mem = frame->mem(); mem && allZero(mem->rawData(), mem->byteSize()))
						mem->discardContents();
		}

		/// As makeGpuCurrent, and the CPU copy of a frame that got its GPU copy gives its pages
		/// back: the passes write the volume on the GPU, so a CPU copy (the initialisation writes
		/// one) would only hold the volume twice until the first pass marks it stale.
		void moveToGpu(SharedImageSet& set)
		{
			makeGpuCurrent(set);
			for (int i : set.selection().indices(set.size(), Selection::NoneSelectsAll))
				if (SharedImage* frame = set.get(i); frame && frame->isGlCurrent() && frame->isMemCurrent())
					frame->setDirtyGl();
		}

		/// The last pass over the volume, voxel by voxel in place: v := s v N / w where the weights'
		/// sum w is not 0, s v where it is or where there are no sums. The sums may cover a slab of
		/// the volume's slices only, from _firstSlice on; the dispatch then covers that slab.
		constexpr const char* s_finishShader = R"(#version 450
// FDK's last pass over the volume, in place: each voxel is read and written by its own invocation alone.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(r32f, binding = 0) uniform image3D _volume;
layout(r32f, binding = 1) readonly uniform image3D _sums;
uniform float _scale;
uniform float _frames;
uniform bool _normalise;
uniform int _firstSlice;
void main()
{
	const ivec3 q = ivec3(gl_GlobalInvocationID);
	const ivec3 p = q + ivec3(0, 0, _firstSlice);
	if (any(greaterThanEqual(p, imageSize(_volume))))
		return;
	const float v = imageLoad(_volume, p).x * _scale;
	const float w = _normalise ? imageLoad(_sums, q).x : 0.0;
	imageStore(_volume, p, vec4(w == 0.0 ? v : v * _frames / w));
}
)";

		/// Whether the image is a volume of plain floats in one channel.
		bool isFloatVolume(const SharedImage& image)
		{
			const ImageDescriptor& d = image.descriptor();
			return d.pixelType == PixelType::Float && d.channels == 1 && d.scale == 1.0 && d.shift == 0.0 && d.slices > 1;
		}

		/// Whether the image is a float volume of one channel whose current copy is on the GPU.
		bool isGpuFloatVolume(const SharedImage* image)
		{
			// A CPU copy newer than the GPU's (a backprojection on the processor wrote it) is
			// uploaded by the pass that reads it.
			return image && image->hasGl() && isFloatVolume(*image);
		}

		/// Whether the image is a float volume of one channel held in memory alone: its CPU copy
		/// current, no GPU copy.
		bool isMemoryFloatVolume(const SharedImage* image) { return image && !image->hasGl() && image->isMemCurrent() && isFloatVolume(*image); }

		/// The set's selected frames in memory alone: their CPU copies made current and their GPU
		/// copies dropped, where a processor backprojection reads and writes them there.
		void moveToMemory(SharedImageSet& set)
		{
			for (int i : set.selection().indices(set.size(), Selection::NoneSelectsAll))
				if (SharedImage* frame = set.get(i); frame && frame->hasGl() && frame->mem())
					frame->setGl(nullptr);
		}

		/// The last pass over `count` voxels in memory, as the program below makes it: v := s v N / w
		/// where the sums w are given and not 0, s v elsewhere.
		void finishVoxels(float* volume, const float* sums, std::int64_t count, double scale, int frames)
		{
			const float s = static_cast<float>(scale), n = static_cast<float>(frames);
			// Chunks of 128 KiB: a thread held back by the system delays the pass by a chunk.
#pragma omp parallel for schedule(dynamic, std::int64_t(1) << 15)
			for (std::int64_t i = 0; i < count; ++i)
			{
				const float v = volume[i] * s;
				const float w = sums ? sums[i] : 0.0f;
				volume[i] = w == 0.0f ? v : v * n / w;
			}
		}

		/// finishInPlace for volumes held in memory alone (and sums alike, of the same size); false,
		/// with x unchanged, where they are not.
		bool finishInMemory(SharedImageSet& x, SharedImageSet* sums, double scale, int frames)
		{
			const auto selected = x.selection().indices(x.size(), Selection::NoneSelectsAll);
			for (int k : selected)
			{
				const SharedImage* w = sums && k < sums->size() ? sums->get(k) : nullptr;
				if (!isMemoryFloatVolume(x.get(k)) || (sums && (!isMemoryFloatVolume(w) || w->descriptor().dimensions() != x.get(k)->descriptor().dimensions())))
					return false;
			}
			for (int k : selected)
			{
				SharedImage& v = *x.get(k);
				const float* w = sums ? static_cast<const float*>(sums->get(k)->mem()->rawData()) : nullptr;
				finishVoxels(static_cast<float*>(v.mem()->rawData()), w, v.descriptor().elementCount(), scale, frames);
				v.setDirtyMem();
			}
			return true;
		}

		/// The in-place program of the last pass; null, with a warning, where it does not build.
		GL::Program* finishProgram()
		{
			std::string log;
			GL::Program* program = GL::ProgramCache::global().getCompute(s_finishShader, &log);
			if (!program)
				Log::log(Log::Warning, logCategory, "The normalisation program does not build, the expression engine normalises: " + log);
			return program;
		}

		/// One volume's share of the last pass: its slices from `firstSlice` on, as many as its sums
		/// have (all of them without sums).
		struct FinishTarget
		{
			GL::Texture* volume = nullptr;
			GL::Texture* sums = nullptr;
			int firstSlice = 0;
		};

		/// The target of volume v with sums w (null: none), which must be GPU float volumes, w of
		/// v's rows and columns and at most its slices from `firstSlice` on; nullopt where not.
		std::optional<FinishTarget> finishTarget(SharedImage* v, SharedImage* w, int firstSlice)
		{
			if (!isGpuFloatVolume(v) || (w && !isGpuFloatVolume(w)))
				return std::nullopt;
			if (w)
			{
				const ImageDescriptor &a = v->descriptor(), &b = w->descriptor();
				if (a.width != b.width || a.height != b.height || firstSlice < 0 || firstSlice + b.slices > a.slices)
					return std::nullopt;
			}
			FinishTarget target{GL::currentTexture(*v), w ? GL::currentTexture(*w) : nullptr, firstSlice};
			if (!target.volume || (w && !target.sums))
				return std::nullopt;
			return target;
		}

		/// Runs the last pass over the targets (with their sums where `normalise`).
		void dispatchFinish(GL::Program& program, const std::vector<FinishTarget>& targets, bool normalise, double scale, int frames)
		{
			const GL::StateGuard state;
			program.setArgument("_scale", scale);
			program.setArgument("_frames", double(frames));
			program.setArgument("_normalise", normalise);
			program.use();
			for (const FinishTarget& target : targets)
			{
				program.setArgument("_firstSlice", target.firstSlice);
				glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
				glBindImageTexture(0, target.volume->id(), 0, GL_TRUE, 0, GL_READ_WRITE, GL_R32F);
				if (target.sums)
					glBindImageTexture(1, target.sums->id(), 0, GL_TRUE, 0, GL_READ_ONLY, GL_R32F);
				const int slices = target.sums ? target.sums->slices() : target.volume->slices();
				glDispatchCompute(static_cast<GLuint>((target.volume->width() + 7) / 8), static_cast<GLuint>((target.volume->height() + 7) / 8),
				                  static_cast<GLuint>(slices));
				glMemoryBarrier(GL_ALL_BARRIER_BITS);
				glBindImageTexture(0, 0, 0, GL_TRUE, 0, GL_READ_WRITE, GL_R32F);
				glBindImageTexture(1, 0, 0, GL_TRUE, 0, GL_READ_ONLY, GL_R32F);
			}
			// A software driver holds on to the images of its last dispatch until the next one
			// binds others: one group more with none bound (it stores nothing) lets the sums'
			// storage go as soon as their set does, before x is downloaded beside it.
			program.setArgument("_normalise", false);
			program.setArgument("_firstSlice", 0);
			glDispatchCompute(1, 1, 1);
		}

		/// x's last pass, v := s v (N / w), with a compute program that reads and writes each voxel
		/// in place; `sums` (w) may be null. The expression engine would render an expression that
		/// reads its own output into a scratch volume that it keeps, and copy that back: a third
		/// volume, and a pass more. False, with x unchanged, where the selected images of x (and
		/// their sums) are not float volumes alike in size on the GPU or the program cannot be
		/// had; the caller then evaluates the expression.
		bool finishInPlace(SharedImageSet& x, SharedImageSet* sums, double scale, int frames)
		{
			std::vector<FinishTarget> targets;
			for (int k : x.selection().indices(x.size(), Selection::NoneSelectsAll))
			{
				SharedImage* v = x.get(k);
				SharedImage* w = sums && k < sums->size() ? sums->get(k) : nullptr;
				if (sums && (!w || w->descriptor().slices != v->descriptor().slices))
					return false;
				const auto target = finishTarget(v, w, 0);
				if (!target)
					return false;
				targets.push_back(*target);
			}
			GL::Program* program = targets.empty() ? nullptr : finishProgram();
			if (!program)
				return false;
			dispatchFinish(*program, targets, sums != nullptr, scale, frames);
			for (int k : x.selection().indices(x.size(), Selection::NoneSelectsAll))
				x.get(k)->setDirtyGl();
			return true;
		}

		/// The slab of the volume `image` from slice `first` on, `slices` of them: a set of one float
		/// image of zeros whose voxels lie where the slab's do (same rows, columns and spacing, its
		/// centre moved along the image's z axis), in GPU memory only (`onGpu`) as makeNormalization's
		/// sums, or in memory only.
		std::unique_ptr<SharedImageSet> slabOf(const SharedImage& image, int first, int slices, bool onGpu)
		{
			ImageDescriptor d = image.descriptor();
			const int all = d.slices;
			d.slices = slices;
			d.pixelType = PixelType::Float;
			d.channels = 1;
			d.shift = 0.0;
			d.scale = 1.0;
			auto slab = std::make_shared<SharedImage>(d);
			// Image coordinates are centred: slice z of the slab is slice first + z of the image.
			Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
			shift(2, 3) = (first + 0.5 * slices - 0.5 * all) * d.spacing.z();
			slab->setMatrixToWorld(image.matrixToWorld() * shift);
			auto set = std::make_unique<SharedImageSet>();
			set->add(slab);
			if (onGpu)
				moveToGpu(*set);
			return set;
		}

		/// The projector weighs the normalisation's weights at the isocentre's depth while this
		/// lives. Divided by weights backprojected with the voxel's own density, a full scan would
		/// lose the distance weight the data need: its mean over the orbit, 1 + 1.5 (r / SID)^2 to
		/// first order at r off the axis, would be taken out again.
		struct IsocentreWeights
		{
			explicit IsocentreWeights(const CBCTProjector& projector)
				: A(projector)
				, before(projector.isocentreDensity())
			{
				A.setIsocentreDensity(true);
			}
			~IsocentreWeights() { A.setIsocentreDensity(before); }
			IsocentreWeights(const IsocentreWeights&) = delete;
			IsocentreWeights& operator=(const IsocentreWeights&) = delete;
			const CBCTProjector& A;
			const bool before;
		};

		/// Drops the GPU copy of b's frame i when its CPU copy is current. A solve reads each frame
		/// of b once, through the filter; kept on the GPU as well, the whole scan would be held
		/// twice while the filtered frames are made, which is most of a solve's peak memory.
		void releaseGpuCopy(const SharedImageSet& b, int i)
		{
			if (SharedImage* frame = b.get(i); frame && frame->hasGl() && frame->isMemCurrent())
				frame->setGl(nullptr);
		}

		/// Whether every selected frame holds one channel of floats that are its values.
		bool holdsPlainFloats(const SharedImageSet& set)
		{
			for (int i : set.selection().indices(set.size(), Selection::NoneSelectsAll))
			{
				const ImageDescriptor& d = set.get(i)->descriptor();
				if (d.pixelType != PixelType::Float || d.channels != 1 || d.scale != 1.0 || d.shift != 0.0)
					return false;
			}
			return true;
		}

		/// The ramp filter's settings without those the solver supplies itself.
		void writeFilterSettings(const GlFourierFilter1D& filter, Properties& block)
		{
			filter.configuration(&block);
			for (const char* key : {"Use Parker weights", "Use Wang weights", "Scaling"})
				block.removeParam(key);
		}
	}

	/// What one solve works on.
	struct FDK::Solve
	{
		const CBCTProjector& A;
		const SharedImageSet& b;
		SharedImageSet& x;
		double s = 1.0; ///< isocentre pixel size (mm)
		int weights = None;
		std::optional<ParkerWeights> parker;
		std::optional<WangWeights> wang;
		PhaseClock clock;
		Phase weightsPhase, filterPhase, backprojectionPhase, normalisationPhase;
		/// Where the data's passes add the backprojection of the constant 1 (the normalisation
		/// without weights), null when they add none.
		SharedImageSet* sums = nullptr;
		/// Whether x (and its sums) live in memory alone: the projector backprojects on the
		/// processor, where it reads and writes them in place.
		bool inMemory = false;
		/// b's selected frames that enter the volume.
		int N = 0;

		/// A^T(input) into x (with `update`), and the constant's backprojection into `sums` in the
		/// same passes when there are sums.
		template <class E>
		Status backproject(const E& input, const SharedImageSet& in, const ImageMath::ExprBase* update) const
		{
			if (!sums)
				return A.applyAdjoint(input, in, x, update);
			const IsocentreWeights weighing(A);
			return A.applyAdjointAndConstant(input, in, x, *sums, update);
		}

		/// f(expression) with the chosen weights (times `factor`) multiplied into it; Failed for a
		/// choice outside 0 to 3.
		template <class E, class F>
		Status withWeights(const E& expression, const F& f) const
		{
			switch (weights)
			{
			case None:
				return f(expression);
			case Parker:
				return f(*parker * expression);
			case Wang:
				return f(*wang * expression);
			case ParkerWang:
				return f((*parker * *wang) * expression);
			default:
				return Status::Failed;
			}
		}

		/// The weighted projections of b: s times the cosine and the chosen weights times b.
		template <class F>
		Status withProjections(const F& f) const
		{
			return withWeights(s * CosProjectionAngle(b), [&](const auto& w) { return f(w * leafOf(b)); });
		}

		/// The text that names what the weighted projections depend on beyond b's frames and geometry.
		std::string description() const
		{
			char text[96];
			std::snprintf(text, sizeof(text), "FDK weights %d scale %.17g", weights, s);
			return text;
		}
	};

	FDK::FDK(OptimizationProblem& problem)
		: Solver(problem)
		, m_residual(residualOf(this->problem()))
	{
		const SharedImageSet* b = m_residual ? m_residual->b() : nullptr;
		m_rampFilter = std::make_unique<GlFourierFilter1D>(b);
		m_filter = std::make_unique<CachedConvolutionFilter>(b ? *b : this->problem().currentSolution());
		m_filter->setCacheSize(std::max(1, p_filterCacheMaxCost.value()));
		// Each frame of b is read once, by the filter, and let go of right after: uploading the
		// whole scan first would only hold it twice and pay for every GPU copy up front.
		if (eventHandlers().size() > memoryManagerPosition)
			if (auto* memory = dynamic_cast<MemoryManager*>(eventHandlers()[memoryManagerPosition].get()))
				memory->setReadsEachFrameOnce(true);

		p_filterCacheMaxCost.setAttribute("enabled", "false");
		p_filterCacheMaxCost.setAttribute("min", "0");
		p_additionalWeights.setAttribute("values", "None, Parker, Wang, Parker+Wang");
		p_additionalWeights.setType(PropertiesDetail::ParamType(8));

		p_filterCacheMaxCost.signalValueChanged.connect(this, [this] {
			if (m_filter)
				m_filter->setCacheSize(std::max(1, p_filterCacheMaxCost.value()));
		});
		p_subsetSize.signalValueChanged.connect(this, [this] {
			if (p_subsetSize.value() < 1)
				p_filterCacheMaxCost.setAttribute("enabled", "true");
			else
			{
				p_filterCacheMaxCost.setValue(0);
				p_filterCacheMaxCost.setAttribute("enabled", "false");
			}
		});
	}

	FDK::~FDK() { disconnectAllSignals(); }

	bool FDK::isCompatible(const OptimizationProblem& problem)
	{
		if (!detail::hasLinearGradient(problem) || !problem.regTerms().empty())
			return false;
		const Functional* data = problem.dataTerm();
		const LinearResidual* r = data ? data->residual() : nullptr;
		return r && dynamic_cast<const CBCTProjector*>(r->A());
	}

	void FDK::configure(const Properties* properties)
	{
		if (!properties)
			return;
		Solver::configure(properties);
		if (const Properties* filter = properties->subProperties("Filter"))
			m_rampFilter->configure(filter);
	}

	void FDK::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Solver::configuration(properties);
		writeFilterSettings(*m_rampFilter, *properties->addSubProperties("Filter"));
	}

	Status FDK::solveImpl(Progress* progress)
	{
		const auto [A, measured] = detail::backprojectionInputs(m_residual, "FDK", logCategory);
		if (!A)
			return Status::Failed;
		const SharedImageSet& b = *measured;
		SharedImageSet& x = problem().currentSolution();
		Solve solve{*A, b, x, 1.0, None, std::nullopt, std::nullopt, PhaseClock(), {}, {}, {}, {}, nullptr};
		// A cancellation reaches the projector's passes, so that it ends a reconstruction within a pass.
		// The filtering asks too: on a large set it takes seconds before the first pass.
		const auto cancelled = [progress] { return progress && progress->isCancelled(); };
		A->setCancellation(cancelled);
		if (m_filter)
			m_filter->setCancellation(cancelled);
		struct ForgetCancellation
		{
			const CBCTProjector& projector;
			ConvolutionFilter* filter;
			~ForgetCancellation()
			{
				projector.setCancellation({});
				if (filter)
					filter->setCancellation({});
			}
		} forgetCancellation{*A, m_filter.get()};
		std::optional<ImageDescriptor> frame;
		if (const Status status = check(solve, frame); status != Status::Success)
			return status;
		// Each frame of b gets a GPU copy when the filter reads it and loses it right after; the
		// next frame's copy takes over its storage instead of new storage the driver would clear.
		const GL::TextureRecycler recycler(std::int64_t(s_recycledFrames) * frame->width * frame->height * std::max(1, frame->channels) * 4);
		// With x on the GPU, the projector's updates of it run there instead of downloading
		// every pass's result. A projector that backprojects on the processor reads and writes x
		// in memory: there x lives in memory alone, and no slab of it goes through the driver
		// (the last pass and the writing of x neither).
		solve.inMemory = holdsPlainFloats(x) && A->backprojectsOnProcessor(b, x);
		if (solve.inMemory)
			moveToMemory(x);
		releaseZeroPages(x);
		if (!solve.inMemory)
			moveToGpu(x);

		FDKPlanInputs inputs;
		inputs.normalise = p_normalize.value();
		inputs.additionalWeights = solve.weights != None;
		inputs.subsetSize = p_subsetSize.value();
		inputs.filterCacheMaxCost = p_filterCacheMaxCost.value();
		inputs.frames = b.size();
		inputs.passFrames = A->backprojectionPassFrames();
		inputs.slabVolumeBytes = slabVolumeBytes(solve);
		inputs.slabNormalisationFrom = m_slabNormalisationFrom;
		inputs.constantWithoutPasses = solve.inMemory && detail::coverageWithoutBackprojection();
		return run(solve, planFDK(inputs), progress);
	}

	Status FDK::check(Solve& solve, std::optional<ImageDescriptor>& frame)
	{
		const SharedImageSet& b = solve.b;
		const int frameCount = b.size();
		// Selected indices beyond the last frame select nothing, so they are not counted.
		solve.N = static_cast<int>(b.selection().indices(frameCount, Selection::NoneSelectsAll).size());
		const auto first = frameCount > 0 ? GeometryUtils::frameGeometry(b, 0) : std::nullopt;
		if (!first || !first->imageDescriptorWorld)
		{
			Log::log(Log::Error, logCategory, "Input to FDK solver has no projections with geometry");
			return Status::Failed;
		}
		if (solve.N < 1)
		{
			Log::log(Log::Error, logCategory, "Input to FDK solver has no selected projections");
			return Status::Failed;
		}
		const auto parametric = ParametricGeometryGenerator::getOrFitParametricGeometry(b);
		solve.s = parametric.p_sourcePatDistance.value() / parametric.p_sourceDetDistance.value() * first->imageDescriptorWorld->descriptor.spacing.x();
		solve.weights = p_additionalWeights.value();
		if (!std::isfinite(solve.s) || solve.s <= 0.0)
		{
			Log::log(Log::Error, logCategory, "Input to FDK solver has no usable source distances");
			return Status::Failed;
		}

		const GL::Texture* kernel = m_rampFilter ? m_rampFilter->buildKernel(solve.s, false) : nullptr;
		if (!kernel || !m_filter->setKernel(kernel))
		{
			Log::log(Log::Error, logCategory, "Failed to construct filter kernel");
			return Status::Invalid;
		}
		if (solve.weights == Parker || solve.weights == ParkerWang)
			solve.parker.emplace(b);
		if (solve.weights == Wang || solve.weights == ParkerWang)
			solve.wang.emplace(b);

		if (solve.weights < None || solve.weights > ParkerWang)
			return Status::Failed;
		frame = first->imageDescriptorWorld->descriptor;
		return Status::Success;
	}

	std::unique_ptr<SharedImageSet> FDK::makeNormalization(const Solve& solve) const
	{
		// Fresh frames in x's layout and placement: they read as zero and take memory only on
		// the GPU, where the weights are accumulated. Their GPU copies start from the zero
		// pages of the CPU copies, which are never written: no expression clears them, whose
		// render target the engine would hold on to after the sums are gone.
		auto normalization = detail::cloneContainer(solve.x);
		if (!solve.inMemory)
			moveToGpu(*normalization);
		return normalization;
	}

	Status FDK::backprojectNormalization(Solve& solve, std::unique_ptr<SharedImageSet>& normalization) const
	{
		normalization = makeNormalization(solve);
		const Status status = solve.clock.run(solve.weightsPhase, [&] { return backprojectWeights(solve, *normalization); });
		if (status != Status::Success)
			Log::log(Log::Error, logCategory, "Failed to backproject constant function");
		return status;
	}

	Status FDK::run(Solve& solve, const FDKPlan& plan, Progress* progress)
	{
		const SharedImageSet& b = solve.b;
		std::unique_ptr<SharedImageSet> normalization;
		// Without weights the normalisation is the backprojection of the constant 1, which the
		// projector adds in the passes of the data: no pass of its own over the volume. Its volume
		// is made before anything else is held, in both modes: making it takes more memory for
		// a moment than it keeps. A large volume is normalised in slabs after the data instead.
		if (plan.normalisation == FDKPlan::Normalisation::Fused)
		{
			normalization = makeNormalization(solve);
			solve.sums = normalization.get();
		}
		if (plan.normalisation == FDKPlan::Normalisation::WeightsBefore)
			if (const Status status = backprojectNormalization(solve, normalization); status != Status::Success)
				return status;

		const auto restore = detail::scopedSelection(&b, false);
		m_filter->setFrameFiltered([&b](int i) { releaseGpuCopy(b, i); });
		struct ForgetHook
		{
			ConvolutionFilter& filter;
			~ForgetHook() { filter.setFrameFiltered({}); }
		} forgetHook{*m_filter};
		const double scale = kPi / solve.N;
		// Whole-set mode may leave x unscaled, so that the projector writes it in place; the
		// factor then joins the last pass over x.
		double pending = 1.0;
		Status status = Status::Success;
		switch (plan.data)
		{
		case FDKPlan::Data::WindowedWholeSet:
			status = solveWindowedWholeSet(solve, progress, plan.window, scale, pending);
			break;
		case FDKPlan::Data::WholeSet:
			status = solveWholeSet(solve, progress, scale, pending);
			break;
		case FDKPlan::Data::Subsets:
			status = solveSubsets(solve, progress, plan.window, scale);
			break;
		}
		if (status != Status::Success)
			return status;
		if (plan.normalisation == FDKPlan::Normalisation::WeightsAfter)
			if (status = backprojectNormalization(solve, normalization); status != Status::Success)
				return status;
		return finish(solve, plan.normalisation == FDKPlan::Normalisation::Slabbed, normalization, pending);
	}

	Status FDK::solveWindowedWholeSet(Solve& solve, Progress* progress, int window, double scale, double& pending)
	{
		// A whole set that the cache is not to keep is filtered and backprojected a pass's window
		// of frames at a time, as in subset mode. The volume is the one call's, bar the order of
		// the sums: the first window writes x, the others add to it, and the scale joins at the end.
		SharedImageSet& x = solve.x;
		const int channels = x.get(0) ? x.get(0)->descriptor().channels : 1;
		const bool inPlace = holdsPlainFloats(x);
		// In place the projector writes and then adds into plain floats as they are, scaled by
		// the last pass; other volumes take the scale with each window's conversion.
		const auto add = leafOf(x) + ImageMath::Variable(channels);
		const auto scaled = scale * ImageMath::Variable(channels);
		const auto addScaled = leafOf(x) + scale * ImageMath::Variable(channels);
		const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(add)>> addUpdate(add);
		const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(scaled)>> scaledUpdate(scaled);
		const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(addScaled)>> addScaledUpdate(addScaled);
		const ImageMath::ExprBase* later = inPlace ? static_cast<const ImageMath::ExprBase*>(&addUpdate) : &addScaledUpdate;
		const Status status = solveWindows(solve, progress, window, inPlace ? nullptr : &scaledUpdate, later, false);
		if (inPlace)
			pending = scale;
		m_filter->clearCache();
		return status;
	}

	Status FDK::solveWholeSet(Solve& solve, Progress* progress, double scale, double& pending)
	{
		const SharedImageSet& b = solve.b;
		SharedImageSet& x = solve.x;
		const int frameCount = b.size();
		Progress::Task task(progress, "Reconstructing...", frameCount);
		SharedImageSet* filtered = nullptr;
		Status status = solve.clock.run(solve.filterPhase, [&] {
			return solve.withProjections([&](const auto& p) { return m_filter->filterCached(p, b, solve.description(), filtered); });
		});
		if (status == Status::Success && filtered)
		{
			// Only b's selected frames were filtered; the others must not reach the volume.
			const auto onlySelected = detail::scopedSelection(filtered, b.selection(), true, true);
			// The projector reads a plain leaf of float frames in place, and writes a volume of
			// plain floats in place too: a scaled leaf would be evaluated into a copy of the
			// filtered set, a scaling update into a copy of the volume. Other volumes take the
			// scale with their conversion.
			const int channels = x.get(0) ? x.get(0)->descriptor().channels : 1;
			const auto scaled = scale * ImageMath::Variable(channels);
			const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(scaled)>> update(scaled);
			const bool inPlace = holdsPlainFloats(x);
			status = solve.clock.run(solve.backprojectionPhase, [&] { return solve.backproject(leafOf(*filtered), *filtered, inPlace ? nullptr : &update); });
			if (inPlace)
				pending = scale;
			task.setCurrentStep(frameCount);
		}
		else
		{
			Log::log(Log::Error, logCategory, "Filtering unsuccessful");
			if (status == Status::Success)
				status = Status::Failed;
		}
		if (p_filterCacheMaxCost.value() == 0)
			m_filter->clearCache();
		return status;
	}

	Status FDK::finish(Solve& solve, bool slabbed, std::unique_ptr<SharedImageSet>& normalization, double pending)
	{
		SharedImageSet& x = solve.x;
		const int N = solve.N;
		// The solve backprojects no more (bar the weights' slabs, which need no regrouped frames
		// without weights): the projector's regrouped frames (a pass's frames, four floats a
		// pixel) would otherwise stay beside the volume while it is normalised, and while it is
		// downloaded beside its GPU copy.
		solve.A.releaseBackprojectionStorage();
		if (slabbed)
			returnFreedMemory();
		auto volume = leafOf(x);
		if (slabbed)
		{
			if (const Status status = normaliseInSlabs(solve, pending, N); status != Status::Success)
				return status;
			if (solve.weights != None)
				solve.A.releaseBackprojectionStorage();
		}
		else if (normalization)
		{
			auto norm = leafOf(*normalization);
			const auto scaled = volume * pending;
			const bool normalised = solve.clock.run(solve.normalisationPhase, [&] {
				return (solve.inMemory && finishInMemory(x, normalization.get(), pending, N)) || finishInPlace(x, normalization.get(), pending, N) ||
				       bool(volume.assign(ImageMath::select(norm == 0.0, scaled, (scaled * N) / norm)));
			});
			if (!normalised)
				return Status::Failed;
			// The weights' sums are done with: their memory goes before x is handed out.
			normalization.reset();
		}
		else if (pending != 1.0 &&
		         !solve.clock.run(solve.normalisationPhase, [&] {
			         return (solve.inMemory && finishInMemory(x, nullptr, pending, N)) || finishInPlace(x, nullptr, pending, N) || bool(volume.assign(volume * pending));
		         }))
			return Status::Failed;
		returnFreedMemory();
		Log::logLazy(Log::Debug, logCategory, [&] {
			char text[320];
			std::snprintf(text, sizeof(text),
			              "Phases (s): weights backprojection %.3f, weighting and filtering %.3f, backprojection %.3f, normalisation %.3f; "
			              "peak memory (MiB) after each: %ld, %ld, %ld, %ld",
			              solve.weightsPhase.seconds, solve.filterPhase.seconds, solve.backprojectionPhase.seconds, solve.normalisationPhase.seconds,
			              solve.weightsPhase.peakKiB / 1024, solve.filterPhase.peakKiB / 1024, solve.backprojectionPhase.peakKiB / 1024,
			              solve.normalisationPhase.peakKiB / 1024);
			return std::string(text);
		});
		return Status::Success;
	}

	Status FDK::backprojectWeights(Solve& solve, SharedImageSet& normalization) const
	{
		const IsocentreWeights weighing(solve.A);
		const auto one = ImageMath::Scalar<double>(1.0);
		if (solve.weights == None)
			return solve.A.applyAdjoint(one, solve.b, normalization);
		// Weights that vary over the detector reach the projector as frames it evaluates: taken a
		// window of frames at a time, only a window of them exists at once, as in subset mode.
		const SharedImageSet& b = solve.b;
		const int n = p_subsetSize.value() >= 1 ? p_subsetSize.value() : s_weightWindow;
		const Selection selected = b.selection();
		const int channels = normalization.get(0) ? normalization.get(0)->descriptor().channels : 1;
		const auto accumulate = leafOf(normalization) + ImageMath::Variable(channels);
		const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(accumulate)>> update(accumulate);
		for (int first = 0; first < b.size(); first += n)
		{
			std::vector<int> frames;
			for (int i = first; i < std::min(first + n, b.size()); ++i)
				if (selected.isSelected(i, Selection::NoneSelectsAll))
					frames.push_back(i);
			if (frames.empty())
				continue;
			const auto window = detail::scopedSelection(&b, Selection(frames), true, false);
			const Status status = solve.withWeights(one, [&](const auto& w) { return solve.A.applyAdjoint(w, b, normalization, &update); });
			if (status != Status::Success)
				return status;
		}
		return Status::Success;
	}

	std::int64_t FDK::slabVolumeBytes(const Solve& solve) const
	{
		if (!p_normalize.value() || solve.x.deformation())
			return 0;
		// One volume, whose slabs the weights' backprojection places by its matrix alone.
		const auto selected = solve.x.selection().indices(solve.x.size(), Selection::NoneSelectsAll);
		if (selected.size() != 1 || solve.x.deformation(selected.front()))
			return 0;
		const SharedImage* image = solve.x.get(selected.front());
		if (!(solve.inMemory ? isMemoryFloatVolume(image) : isGpuFloatVolume(image)))
			return 0;
		const std::int64_t bytes = image->descriptor().byteSize();
		// Where the in-place pass cannot be had, the expression engine normalises the whole
		// volume against sums of the whole volume. The program is asked for only where the
		// volume is large enough to be normalised in slabs.
		if (solve.inMemory || bytes < m_slabNormalisationFrom)
			return bytes;
		return finishProgram() != nullptr ? bytes : 0;
	}

	Status FDK::normaliseInSlabs(Solve& solve, double scale, int frames) const
	{
		const int k = solve.x.selection().indices(solve.x.size(), Selection::NoneSelectsAll).front();
		SharedImage& image = *solve.x.get(k);
		const ImageDescriptor& d = image.descriptor();
		const std::int64_t sliceBytes = std::int64_t(d.width) * d.height * std::int64_t(sizeof(float));
		const int slabSlices = static_cast<int>(std::clamp<std::int64_t>(m_normalisationSlabBytes / std::max<std::int64_t>(1, sliceBytes), 1, d.slices));
		GL::Program* program = solve.inMemory ? nullptr : finishProgram();
		if (!program && !solve.inMemory)
			return Status::Failed;
		for (int first = 0; first < d.slices; first += slabSlices)
		{
			// Each slab's sums go before the next one's are made.
			auto sums = slabOf(image, first, std::min(slabSlices, d.slices - first), !solve.inMemory);
			if (const Status status = solve.clock.run(solve.weightsPhase, [&] { return backprojectWeights(solve, *sums); }); status != Status::Success)
			{
				Log::log(Log::Error, logCategory, "Failed to backproject constant function");
				return status;
			}
			if (solve.inMemory)
			{
				const SharedImage* w = sums->get(0);
				if (!isMemoryFloatVolume(&image) || !w->mem())
				{
					Log::log(Log::Error, logCategory, "The volume left the memory before its normalisation");
					return Status::Failed;
				}
				const std::int64_t sliceVoxels = std::int64_t(d.width) * d.height;
				solve.clock.run(solve.normalisationPhase, [&] {
					finishVoxels(static_cast<float*>(image.mem()->rawData()) + first * sliceVoxels, static_cast<const float*>(w->mem()->rawData()),
					             std::int64_t(w->descriptor().slices) * sliceVoxels, scale, frames);
					return true;
				});
				image.setDirtyMem();
				continue;
			}
			const auto target = finishTarget(&image, sums->get(0), first);
			if (!target)
			{
				Log::log(Log::Error, logCategory, "The volume left the GPU before its normalisation");
				return Status::Failed;
			}
			solve.clock.run(solve.normalisationPhase, [&] {
				dispatchFinish(*program, {*target}, true, scale, frames);
				return true;
			});
			image.setDirtyGl();
		}
		Log::logLazy(Log::Debug, logCategory, [&] {
			const int slabs = (d.slices + slabSlices - 1) / slabSlices;
			return "Normalised in " + std::to_string(slabs) + " slabs of up to " + std::to_string(slabSlices) + " slices";
		});
		return Status::Success;
	}

	Status FDK::solveSubsets(Solve& solve, Progress* progress, int n, double scale)
	{
		const int channels = solve.x.get(0) ? solve.x.get(0)->descriptor().channels : 1;
		const auto accumulate = leafOf(solve.x) + scale * ImageMath::Variable(channels);
		const ImageMath::internal::PolyWrapper<std::remove_const_t<decltype(accumulate)>> update(accumulate);
		return solveWindows(solve, progress, n, &update, &update, true);
	}

	Status FDK::solveWindows(Solve& solve, Progress* progress, int n, const ImageMath::ExprBase* firstUpdate, const ImageMath::ExprBase* update,
	                         bool subIterationEvents)
	{
		const SharedImageSet& b = solve.b;
		auto sparse = detail::createSparseSharedImageSetContainer(b, n, PixelType::Float);
		SharedImageSet& container = *sparse.container;
		EventHandler* memory =
		    subIterationEvents && eventHandlers().size() > memoryManagerPosition ? eventHandlers()[memoryManagerPosition].get() : nullptr;
		bool first = true;

		return detail::forEachFrameWindow(b, sparse, n, progress, [&](const Selection& subset) {
			if (memory)
				memory->compute(solve.x, {EventHandler::PreSubIteration, -1, -1}, nullptr, subset);
			Status status = solve.clock.run(solve.filterPhase, [&] { return solve.withProjections([&](const auto& p) { return m_filter->apply(p, b, container); }); });
			if (status == Status::Success)
				status = solve.clock.run(solve.backprojectionPhase, [&] { return solve.backproject(leafOf(container), container, first ? firstUpdate : update); });
			first = false;
			if (status == Status::Success && memory)
				memory->compute(solve.x, {EventHandler::PostSubIteration, -1, -1}, nullptr, subset);
			return status;
		});
	}
}
