#pragma once
// Assignment of expression trees into images: set leaves frame by frame (GPU frames at once,
// CPU frames as pool tasks), frame leaves through the GL backend or the CPU, typed-image leaves by
// an OpenMP loop over chunks of rows.
//
// Values are written back with the output's mapping, (v + shift) * scale, unless the leaf uses
// stored values. Integer outputs round halves away from zero and saturate to the element type's
// range, NaN storing 0: a plain conversion would wrap (300 into 8 bits giving 44) or be undefined.
#include "host/core/Log.h"
#include "host/lib/ImageMathDispatch.h"
#include "host/lib/ImageMathGpu.h"
#include "imagemath/Array.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace Kestrion::ImageMath::internal
{
	/// Rounds half away from zero without a library call or branch, so that the loop stays
	/// vectorisable; v - trunc(v) is exact in double.
	inline double roundHalfAway(double v)
	{
		const double t = std::trunc(v);
		return t + std::copysign(std::abs(v - t) >= 0.5 ? 1.0 : 0.0, v);
	}

	/// Stores an original-intensity-mapped value as element type U: floats as they are (narrowed),
	/// integers rounded half away from zero and saturated to U's range, NaN storing 0. The
	/// saturated value goes through a 32-bit integer (64-bit only for unsigned 32-bit), which the
	/// vector units convert.
	template <class U>
	inline U storeValue(double v)
	{
		if constexpr (std::is_same_v<U, Half>)
			return Half(static_cast<float>(v));
		else if constexpr (std::is_floating_point_v<U>)
			return static_cast<U>(v);
		else
		{
			using Via = std::conditional_t<std::is_same_v<U, std::uint32_t>, std::int64_t, std::int32_t>;
			constexpr double lo = static_cast<double>(std::numeric_limits<U>::lowest());
			constexpr double hi = static_cast<double>(std::numeric_limits<U>::max());
			v = v == v ? v : 0.0;
			v = std::min(std::max(v, lo), hi);
			return static_cast<U>(static_cast<Via>(roundHalfAway(v)));
		}
	}

	/// Items [first, first + count) of part t when `slices` items are cut into P parts: the first
	/// slices mod P parts take one more.
	inline std::pair<int, int> sliceRange(int slices, int threads, int t)
	{
		const int base = slices / threads;
		const int rest = slices % threads;
		return {t * base + std::min(t, rest), base + (t < rest ? 1 : 0)};
	}

	/// Team size of the per-frame loop: one thread for at most 8 slices, leaving parallelism to the
	/// per-frame tasks.
	inline int teamSize(int slices) { return slices <= 8 ? 1 : omp_get_max_threads(); }

	/// How many chunks of rows the team takes one by one: as many as leave every chunk about 32 Ki
	/// elements (tens of microseconds of work, against well under one for taking a chunk), at
	/// most one per row. A static split of the slices made the whole team wait for a thread that
	/// shares its core with another job; with chunks a slower thread just takes fewer of them.
	inline int rowChunks(int rows, std::int64_t rowElements)
	{
		constexpr std::int64_t chunkElements = std::int64_t(1) << 15;
		const std::int64_t byWork = std::max<std::int64_t>(1, static_cast<std::int64_t>(rows) * rowElements / chunkElements);
		return static_cast<int>(std::min<std::int64_t>(rows, byWork));
	}

	/// Calls row(z, y) for every row of a `slices` x `height` image of `rowElements` elements a
	/// row, the team of teamSize taking chunks of consecutive rows as each thread comes free.
	template <class RowBody>
	void forEachRow(int slices, int height, std::int64_t rowElements, RowBody&& row)
	{
		const int rows = slices * height;
		const int chunks = rowChunks(rows, rowElements);
#pragma omp parallel for schedule(dynamic, 1) num_threads(teamSize(slices))
		for (int k = 0; k < chunks; ++k)
		{
			const auto [first, count] = sliceRange(rows, chunks, k);
			for (int r = first; r < first + count; ++r)
				row(r / height, r % height);
		}
	}

	/// One row of a whole-image output: elements [rowStart, rowStart + W * C), channels interleaved.
	/// The position is tracked alongside; trees that do not read it (image leaves, constants,
	/// operations) let the compiler drop it and vectorise the row.
	template <bool Mapped, class U, class Tree>
	inline void assignRow(U* data, const Tree& tree, std::int64_t rowStart, int W, int C, int y, int z, double shift, double scale)
	{
		const std::int64_t n = static_cast<std::int64_t>(W) * C;
		int x = 0, c = 0;
		for (std::int64_t i = 0; i < n; ++i)
		{
			const double v = tree.eval(rowStart + i, Position{x, y, z, c});
			if constexpr (Mapped)
				data[rowStart + i] = storeValue<U>((v + shift) * scale);
			else
				data[rowStart + i] = storeValue<U>(v);
			if (++c == C)
			{
				c = 0;
				++x;
			}
		}
	}

	/// CPU loop of a typed output leaf (whole image or block).
	template <bool Mapped, class OutLeaf, class Tree>
	void assignTypedImpl(const OutLeaf& out, const Tree& tree)
	{
		using U = typename OutLeaf::ElementType;
		auto* image = out.image();
		const ImageDescriptor& stored = image->descriptor();
		const ImageDescriptor d = out.imgDesc();
		const int W = d.width, H = d.height, S = d.slices, C = d.channels;
		const double shift = stored.shift, scale = stored.scale;
		U* data = image->data();
		forEachRow(S, H, static_cast<std::int64_t>(W) * C, [&](int z, int y) {
			const std::int64_t rowStart = ((static_cast<std::int64_t>(z) * H + y) * W) * C;
			if constexpr (OutLeaf::kIsBlock)
			{
				for (int x = 0; x < W; ++x)
				{
					const Eigen::Vector3i q = out.box().imagePosition(x, y, z);
					const std::int64_t target = ((static_cast<std::int64_t>(q.z()) * stored.height + q.y()) * stored.width + q.x()) * C;
					for (int c = 0; c < C; ++c)
					{
						const double v = tree.eval(rowStart + static_cast<std::int64_t>(x) * C + c, Position{x, y, z, c});
						data[target + c] = storeValue<U>(Mapped ? (v + shift) * scale : v);
					}
				}
			}
			else
				assignRow<Mapped>(data, tree, rowStart, W, C, y, z, shift, scale);
		});
	}

	/// Writes through the output's mapping, (v + shift) * scale, unless the leaf uses stored values.
	/// An identity mapping into integers is skipped: it changes nothing that rounding keeps.
	template <class OutLeaf, class Tree>
	void assignTyped(const OutLeaf& out, const Tree& tree)
	{
		const ImageDescriptor& stored = out.image()->descriptor();
		const bool identity = std::is_integral_v<typename OutLeaf::ElementType> && stored.shift == 0.0 && stored.scale == 1.0;
		if (out.storedValues() || identity)
			assignTypedImpl<false>(out, tree);
		else
			assignTypedImpl<true>(out, tree);
	}

	inline void logAssignmentError(const std::string& message) { Log::log(Log::Error, "ImageMath", message); }

	/// A block view as output must lie inside its image: the loop writes every pixel of the box.
	template <class Out>
	bool checkOutputBox(const Out& out)
	{
		if (out.boxInsideImage())
			return true;
		logAssignmentError("Expression output block reaches outside its image");
		return false;
	}

	/// Runs `assignAs(element)` for the frame's pixel type once the tree's CPU operands are checked
	/// against `layout`; marks the frame's memory copy newer when it ran.
	template <class Tree, class AssignAs>
	bool dispatchCpuAssignment(SharedImage& frame, const MemImage& mem, const Tree& tree, const ImageDescriptor& layout, AssignAs&& assignAs)
	{
		const bool done = visitPixelType(
		    mem.pixelType(),
		    [&](auto element) {
			    if (!checkCpuOperands(tree, pixelTypeOf<decltype(element)>, layout))
				    return false;
			    assignAs(element);
			    return true;
		    },
		    [&] {
			    logAssignmentError("Expression output pixel type " + std::to_string(pixelTypeCode(mem.pixelType())) + " has no CPU evaluation");
			    return false;
		    });
		if (done)
			frame.setDirtyMem();
		return done;
	}

	/// dispatchCpuAssignment for one element type U that the frame is known to hold.
	template <class U, class FrameOut, class Tree>
	bool dispatchOwnCpuAssignment(const FrameOut& out, SharedImage& frame, const Tree& tree)
	{
		if (!checkCpuOperands(tree, pixelTypeOf<U>, out.imgDesc()))
			return false;
		assignTyped(out.template convertToMemImgExpr<U>(), cpuKernelOf<U>(tree));
		frame.setDirtyMem();
		return true;
	}

	inline bool checkCpuOutputType(PixelType type)
	{
		if (visitPixelType(type, [](auto) { return true; }, [] { return false; }))
			return true;
		logAssignmentError("Expression output pixel type " + std::to_string(pixelTypeCode(type)) + " has no CPU evaluation");
		return false;
	}

	/// Stores v as element `index` of memory of pixel type `type`, as storeValue does for the type.
	inline void storeAnyValue(void* data, PixelType type, std::int64_t index, double v)
	{
		visitPixelType(
		    type,
		    [&](auto element) {
			    using U = decltype(element);
			    static_cast<U*>(data)[index] = storeValue<U>(v);
		    },
		    [] {});
	}

	/// The loop of assignTypedImpl for an output of any pixel type, over a tree whose untyped leaves
	/// read AnyElement: one compiled loop per tree for every rarer pixel type, the same values.
	template <class FrameOut, class Tree>
	void assignAnyImpl(const FrameOut& out, MemImage& mem, const Tree& tree)
	{
		const ImageDescriptor& stored = mem.descriptor();
		const ImageDescriptor d = out.imgDesc();
		const int W = d.width, H = d.height, S = d.slices, C = d.channels;
		const PixelType type = stored.pixelType;
		const bool integral = type != PixelType::Float && type != PixelType::Double && type != PixelType::HFloat;
		const bool mapped = !(out.storedValues() || (integral && stored.shift == 0.0 && stored.scale == 1.0));
		const double shift = stored.shift, scale = stored.scale;
		void* data = mem.rawData();
		forEachRow(S, H, static_cast<std::int64_t>(W) * C, [&](int z, int y) {
			const std::int64_t rowStart = ((static_cast<std::int64_t>(z) * H + y) * W) * C;
			for (int x = 0; x < W; ++x)
			{
				std::int64_t target = rowStart + static_cast<std::int64_t>(x) * C;
				if constexpr (FrameOut::kIsBlock)
				{
					const Eigen::Vector3i q = out.box().imagePosition(x, y, z);
					target = ((static_cast<std::int64_t>(q.z()) * stored.height + q.y()) * stored.width + q.x()) * C;
				}
				for (int c = 0; c < C; ++c)
				{
					const double v = tree.eval(rowStart + static_cast<std::int64_t>(x) * C + c, Position{x, y, z, c});
					storeAnyValue(data, type, target + c, mapped ? (v + shift) * scale : v);
				}
			}
		});
	}

	/// CPU evaluation of a tree into a frame leaf; false (nothing written, nothing marked) when the
	/// frame has no memory image, its pixel type has no CPU case, or an operand cannot be read.
	/// Float and 16-bit unsigned frames (volumes and projections, detector frames: the hot paths)
	/// get loops compiled for their element type; every other type is evaluated through AnyElement.
	template <class FrameOut, class Tree>
	bool assignFrameCpu(const FrameOut& out, const Tree& tree)
	{
		SharedImage* frame = out.image();
		MemImage* mem = frame ? frame->mem() : nullptr;
		if (!mem)
		{
			logAssignmentError("Expression output frame has no memory image");
			return false;
		}
		if (!checkOutputBox(out))
			return false;
		if constexpr (std::is_void_v<typename FrameOut::ElementType>)
		{
			const PixelType type = mem->pixelType();
			if (type == PixelType::Float)
				return dispatchOwnCpuAssignment<float>(out, *frame, tree);
			if (type == PixelType::UShort)
				return dispatchOwnCpuAssignment<std::uint16_t>(out, *frame, tree);
			if (!checkCpuOutputType(type) || !checkCpuOperands(tree, type, out.imgDesc()))
				return false;
			assignAnyImpl(out, *mem, cpuKernelOf<AnyElement>(tree));
			frame->setDirtyMem();
			return true;
		}
		else
			return dispatchCpuAssignment(*frame, *mem, tree, out.imgDesc(), [&](auto element) {
				using U = decltype(element);
				assignTyped(out.template convertToMemImgExpr<U>(), cpuKernelOf<U>(tree));
			});
	}

	/// GPU when the backend takes it, otherwise CPU.
	template <class FrameOut, class Tree>
	bool assignFrame(const FrameOut& out, const Tree& tree)
	{
		if (!out.image())
		{
			logAssignmentError("Expression output frame is missing");
			return false;
		}
		if (!checkOutputBox(out))
			return false;
		if (assignGl(out, tree))
			return true;
		return assignFrameCpu(out, tree);
	}

	/// Output and tree of one frame of a set assignment.
	template <class FrameOut, class FrameTree>
	struct FrameAssignment
	{
		FrameOut out;
		FrameTree tree;
	};

	/// Set assignment: every selected frame (all frames for an empty selection). Operand sets
	/// must hold 1 or n frames; anything else is refused before any frame is written.
	template <class SetOut, class Tree, class FrameAssign, class GpuAssign>
	bool assignSetFrames(const SetOut& out, const Tree& tree, FrameAssign&& assignOne, GpuAssign&& assignOnGpu)
	{
		SharedImageSet* set = out.image();
		if (!set)
		{
			logAssignmentError("Expression output set is missing");
			return false;
		}
		const int n = set->size();
		if (!checkSetOperands(tree, n))
			return false;
		const Selection selection = set->selection();
		auto ok = std::make_shared<std::atomic<bool>>(true);
		ThreadPoolHolder pool;
		for (int i = 0; i < n; ++i)
		{
			if (!selection.isSelected(i, Selection::NoneSelectsAll))
				continue;
			// Built in place: the frame trees are never copied, so no tree shape needs a copy of its own.
			using Frame = FrameAssignment<decltype(out.convertToSharedImgExpr(i)), decltype(tree.convertToSharedImgExpr(i))>;
			std::shared_ptr<const Frame> state(new Frame{out.convertToSharedImgExpr(i), tree.convertToSharedImgExpr(i)});
			const auto& frameOut = state->out;
			const auto& frameTree = state->tree;
			if (evaluateOnGPU(frameOut.image(), frameOut.deviceStrategy(), frameTree.deviceStrategy()) && assignOnGpu(frameOut, frameTree))
				continue;
			// Memory images are fetched here, where the GL context is current; workers have none.
			if (frameOut.image())
				frameOut.image()->prepareMem();
			prepareOperandMemory(frameTree);
			dispatchThread(
			    [state, ok, assignOne] {
				    if (!assignOne(state->out, state->tree))
					    *ok = false;
			    },
			    pool);
		}
		pool.finish();
		return *ok;
	}

	template <class SetOut, class Tree>
	bool assignSet(const SetOut& out, const Tree& tree)
	{
		return assignSetFrames(
		    out, tree, [](const auto& frameOut, const auto& frameTree) { return assignFrameCpu(frameOut, frameTree); },
		    [](const auto& frameOut, const auto& frameTree) { return assignGl(frameOut, frameTree); });
	}

	template <class Out, class Tree>
	bool assignAny(const Out& out, const Tree& tree)
	{
		if constexpr (Out::kIsSet)
			return assignSet(out, tree);
		else if constexpr (Out::kIsFrame)
			return assignFrame(out, tree);
		else
		{
			if (!out.image() || !checkOutputBox(out) || !checkCpuOperands(tree, pixelTypeOf<typename Out::ElementType>, out.imgDesc()))
				return false;
			assignTyped(out, tree);
			return true;
		}
	}
}
