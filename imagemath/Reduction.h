#pragma once
// Reductions: an expression folded over all its pixels (and frames) into one value per channel:
// the sum, or the maximum or minimum, optionally with the position of the extreme value.
//
// Extremes skip NaN values. An image whose values are all NaN yields NaN (and position
// (-1, -1, -1, ...)); an image of -infinity yields -infinity as its maximum. Only when nothing
// takes part at all (no selected frame, no pixel) does the start value +-1.7976931348623157e308
// remain, with position (-1, -1, -1, -1).
#include "host/core/Log.h"
#include "host/lib/ImageMathDispatch.h"
#include "host/lib/ImageMathGpu.h"
#include "host/lib/ImageMathReduction.h"
#include "imagemath/ChunkedFold.h"
#include "imagemath/ExprBaseTpl.h"
#include "imagemath/ImgOps.h"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace Kestrion::ImageMath::internal
{
	template <class Op>
	struct ReductionOp;

	template <>
	struct ReductionOp<ImgOps::add>
	{
		static constexpr bool kExtreme = false;
		static constexpr double kStart = 0.0;
		static constexpr double kLocalStart = 0.0;
	};
	template <>
	struct ReductionOp<ImgOps::max>
	{
		static constexpr bool kExtreme = true;
		static constexpr double kStart = std::numeric_limits<double>::lowest();
		static constexpr double kLocalStart = -std::numeric_limits<double>::infinity();
		static bool better(double v, double best) { return v > best; }
	};
	template <>
	struct ReductionOp<ImgOps::min>
	{
		static constexpr bool kExtreme = true;
		static constexpr double kStart = std::numeric_limits<double>::max();
		static constexpr double kLocalStart = std::numeric_limits<double>::infinity();
		static bool better(double v, double best) { return v < best; }
	};

	/// Merges per-frame extremes (column k = frame k) into one value and position per channel.
	/// Frames that took part (`selected`) with a non-NaN value compete; ties go to the lowest
	/// frame index. Positions, when wanted, are appended one per channel.
	template <class Op>
	Eigen::VectorXd finaleReductionSharedImageSet(const Eigen::MatrixXd& perFrame, const std::vector<PositionMatrix>& framePositions,
	                                              const std::vector<bool>& selected, std::vector<Eigen::Vector4i>* positions)
	{
		using R = ReductionOp<Op>;
		const int C = static_cast<int>(perFrame.rows());
		Eigen::VectorXd result = Eigen::VectorXd::Constant(C, R::kStart);
		std::vector<Eigen::Vector4i> best(static_cast<size_t>(C), Eigen::Vector4i::Constant(-1));
		for (int c = 0; c < C; ++c)
		{
			bool found = false;
			bool sawNaN = false;
			for (int k = 0; k < perFrame.cols(); ++k)
			{
				const double v = perFrame(c, k);
				if (!selected[static_cast<size_t>(k)])
					continue;
				if (v != v)
				{
					sawNaN = true;
					continue;
				}
				if (!found || R::better(v, result[c]))
				{
					result[c] = v;
					if (!framePositions.empty())
						best[static_cast<size_t>(c)] = framePositions[static_cast<size_t>(c)].col(k);
					found = true;
				}
			}
			if (!found && sawNaN)
				result[c] = std::numeric_limits<double>::quiet_NaN();
		}
		if (positions)
		{
			positions->reserve(positions->size() + static_cast<size_t>(C));
			positions->insert(positions->end(), best.begin(), best.end());
		}
		return result;
	}

	/// Pixels of one chunk of a reduction: tens of microseconds of folding, so that threads
	/// taking chunks as they come free share the work whatever else runs on their cores. The
	/// chunks, and so the order in which partial results are combined, depend on the image alone:
	/// a sum comes out bit for bit the same with any number of threads.
	inline constexpr std::int64_t kReductionChunk = 65536;

	/// Team size of a reduction region: small images are folded by one thread, for which waking a
	/// team costs more than the fold.
	inline int reductionTeamSize(std::int64_t pixels) { return pixels < kReductionChunk ? 1 : omp_get_max_threads(); }

	template <class Op, class E>
	class ReductionWrapperTpl : public ReductionWrapperBase
	{
		using R = ReductionOp<Op>;

	public:
		ReductionWrapperTpl(const E& operand, const Op& op = Op(), const Selection& selection = {})
			: ReductionWrapperBase(selection)
			, m_operand(operand)
			, m_op(op)
			, m_selection(selection)
		{
		}

		const GlExprInterface& operand() const override { return m_operand; }
		GlExprInterface& operand() override { return m_operand; }
		const ImgOps::BinaryImgOpGl& op() const override { return m_op; }

		Eigen::VectorXd eval(std::vector<Eigen::Vector4i>* positions) const override
		{
			if constexpr (E::kLevel == 2)
				return evalImplSharedImageSet(positions);
			else if constexpr (E::kLevel == 1)
				return evalImplSharedImage(positions);
			else
				return evalImplTypedImage(positions);
		}

		/// CPU tree: chunks of pixels folded by the team and their partial results combined in pixel
		/// order, one pass per channel (with positions, extremes only, one pass for all channels).
		Eigen::VectorXd evalImplTypedImage(std::vector<Eigen::Vector4i>* positions) const
			requires(E::kLevel == 0)
		{
			return reduceTyped(m_operand, m_operand.imgDesc(), positions);
		}

		/// The fold of evalImplTypedImage over anything with eval laid out as `d` says.
		template <class Evaluator>
		static Eigen::VectorXd reduceTyped(const Evaluator& operand, const ImageDescriptor& d, std::vector<Eigen::Vector4i>* positions)
		{
			const std::int64_t W = std::max(d.width, 0), H = std::max(d.height, 0);
			const std::int64_t N = W * H * std::max(d.slices, 0);
			const int C = d.channels;
			Eigen::VectorXd result = Eigen::VectorXd::Constant(C, R::kStart);
			if constexpr (R::kExtreme)
				if (positions)
					return scanWithPositions(operand, N, W, H, C, *positions);
			for (int c = 0; c < C; ++c)
				result[c] = reduceChannel(operand, c, N, W, H, C);
			return result;
		}

		/// Frame tree: the GPU when the backend takes it, otherwise the CPU form for the element
		/// type of the first untyped leaf (or the operand's own pixel type).
		Eigen::VectorXd evalImplSharedImage(std::vector<Eigen::Vector4i>* positions) const
			requires(E::kLevel <= 1)
		{
			Eigen::VectorXd result;
			if (reduceGl(m_operand, m_op, result, positions))
				return result;
			const auto untyped = getArrays(m_operand, true);
			const PixelType type = untyped.empty() ? m_operand.imgDesc().pixelType : untyped.front()->imgDesc().pixelType;
			// As in the assignments, float and 16-bit trees are compiled for their element type and
			// the rarer types read theirs at run time.
			if (type == PixelType::Float)
				return reduceAs<float>(type, positions);
			if (type == PixelType::UShort)
				return reduceAs<std::uint16_t>(type, positions);
			if (!visitPixelType(type, [](auto) { return true; }, [] { return false; }))
			{
				Log::log(Log::Error, "ImageMath", "Reduction operand pixel type " + std::to_string(pixelTypeCode(type)) + " has no CPU evaluation");
				return {};
			}
			return reduceAs<AnyElement>(type, positions);
		}

		template <class U>
		Eigen::VectorXd reduceAs(PixelType type, std::vector<Eigen::Vector4i>* positions) const
			requires(E::kLevel <= 1)
		{
			if (!checkCpuOperands(m_operand, type, m_operand.imgDesc()))
				return {};
			// The kernel's layout is the frame form's: its CPU form has the same sizes and channels.
			const auto kernel = cpuKernelOf<U>(m_operand);
			return reduceTyped(kernel, m_operand.imgDesc(), positions);
		}

		/// Set tree: frame by frame (selected frames only), CPU-only and one-dimensional frames as
		/// pool tasks, then merged. Operand sets must hold 1 or n frames.
		Eigen::VectorXd evalImplSharedImageSet(std::vector<Eigen::Vector4i>* positions) const
		{
			const int n = m_operand.numImgs();
			const int C = m_operand.imgDesc().channels;
			if (!checkSetOperands(m_operand, n))
				return {};
			Eigen::MatrixXd perFrame = Eigen::MatrixXd::Constant(C, n, R::kStart);
			std::vector<PositionMatrix> framePositions;
			if (positions && R::kExtreme)
				framePositions.assign(static_cast<size_t>(C), PositionMatrix::Constant(4, n, -1));
			std::vector<bool> selected(static_cast<size_t>(n), false);
			std::vector<std::unique_ptr<ReductionWrapperBase>> tasks;
			std::vector<int> taskIndices;
			bool ok = true;
			for (int i = 0; i < n && ok; ++i)
			{
				if (!m_selection.isSelected(i, Selection::NoneSelectsAll))
					continue;
				selected[static_cast<size_t>(i)] = true;
				const auto frameTree = m_operand.convertToSharedImgExpr(i);
				using FrameTree = std::remove_const_t<decltype(frameTree)>;
				if (frameTree.imgDesc().dimension() == 1 || frameTree.deviceStrategy() == CpuOnly)
				{
					prepareOperandMemory(frameTree);
					tasks.push_back(std::make_unique<ReductionWrapperTpl<Op, FrameTree>>(frameTree, m_op));
					taskIndices.push_back(i);
					continue;
				}
				std::vector<Eigen::Vector4i> local;
				const Eigen::VectorXd r = ReductionWrapperTpl<Op, FrameTree>(frameTree, m_op).evalImplSharedImage(framePositions.empty() ? nullptr : &local);
				ok = r.size() == C;
				if (!ok)
					break;
				perFrame.col(i) = r;
				for (size_t c = 0; c < framePositions.size() && c < local.size(); ++c)
				{
					framePositions[c].col(i) = local[c];
					framePositions[c](3, i) = i;
				}
			}
			if (ok && !tasks.empty())
				ok = reduceThreadPool(perFrame, taskIndices, tasks, framePositions.empty() ? nullptr : &framePositions);
			if (!ok)
				return {};
			if constexpr (R::kExtreme)
				return finaleReductionSharedImageSet<Op>(perFrame, framePositions, selected, positions);
			else
				return perFrame.rowwise().sum();
		}

	private:
		/// A chunk's fold. Extremes skip NaN; `any` says whether a number took part.
		struct Partial
		{
			double value = R::kLocalStart;
			bool any = false;
		};
		struct Extreme
		{
			Eigen::Vector4d best = Eigen::Vector4d::Constant(R::kStart);
			bool any = false;
		};

		/// Folds value v at pixel `at` into an extreme: the earlier pixel keeps a tie.
		static void takeExtreme(Extreme& e, double v, const Eigen::Vector3i& at)
		{
			if (v == v && (!e.any || R::better(v, e.best[3])))
			{
				e.best = Eigen::Vector4d(at.x(), at.y(), at.z(), v);
				e.any = true;
			}
		}

		template <class Evaluator>
		static double reduceChannel(const Evaluator& operand, int c, std::int64_t N, std::int64_t W, std::int64_t H, int C)
		{
			const std::vector<Partial> partials = foldChunks(N, kReductionChunk, reductionTeamSize(N), Partial{}, [&](std::int64_t begin, std::int64_t end, Partial& partial) {
				double local = R::kLocalStart;
				bool any = false;
				Eigen::Vector3i q = pixelPosition(begin, std::max<std::int64_t>(W, 1), std::max<std::int64_t>(H, 1));
				for (std::int64_t p = begin; p < end; ++p)
				{
					const double v = operand.eval(p * C + c, Position{q.x(), q.y(), q.z(), c});
					if constexpr (R::kExtreme)
					{
						if (v == v && (!any || R::better(v, local)))
						{
							local = v;
							any = true;
						}
					}
					else
						local += v;
					step(q, W, H);
				}
				partial = Partial{local, any};
			});
			if constexpr (R::kExtreme)
			{
				// In pixel order, a later chunk only wins when strictly better: the value of a plain scan.
				Partial merged;
				for (const Partial& partial : partials)
					if (partial.any && (!merged.any || R::better(partial.value, merged.value)))
						merged = partial;
				return merged.any ? merged.value : (N > 0 ? std::numeric_limits<double>::quiet_NaN() : R::kStart);
			}
			else
			{
				double total = R::kLocalStart;
				for (const Partial& partial : partials)
					total += partial.value;
				return total;
			}
		}

		template <class Evaluator>
		static Eigen::VectorXd scanWithPositions(const Evaluator& operand, std::int64_t N, std::int64_t W, std::int64_t H, int C,
		                                         std::vector<Eigen::Vector4i>& positions)
		{
			const std::vector<std::vector<Extreme>> partials =
			    foldChunks(N, kReductionChunk, reductionTeamSize(N), std::vector<Extreme>(), [&](std::int64_t begin, std::int64_t end, std::vector<Extreme>& best) {
				    best.assign(static_cast<size_t>(C), Extreme{});
				    Eigen::Vector3i q = pixelPosition(begin, std::max<std::int64_t>(W, 1), std::max<std::int64_t>(H, 1));
				    for (std::int64_t p = begin; p < end; ++p)
				    {
					    for (int c = 0; c < C; ++c)
						    takeExtreme(best[static_cast<size_t>(c)], operand.eval(p * C + c, Position{q.x(), q.y(), q.z(), c}), q);
					    step(q, W, H);
				    }
			    });
			Eigen::VectorXd result(C);
			positions.reserve(positions.size() + static_cast<size_t>(C));
			for (int c = 0; c < C; ++c)
			{
				// Chunks in pixel order, each holding its first extreme: ties go to the lowest pixel.
				Extreme merged;
				for (const std::vector<Extreme>& chunk : partials)
				{
					const Extreme& e = chunk[static_cast<size_t>(c)];
					if (e.any)
						takeExtreme(merged, e.best[3], Eigen::Vector3i(static_cast<int>(e.best[0]), static_cast<int>(e.best[1]), static_cast<int>(e.best[2])));
				}
				const Eigen::Vector4d& b = merged.best;
				result[c] = merged.any ? b[3] : (N > 0 ? std::numeric_limits<double>::quiet_NaN() : R::kStart);
				positions.push_back(merged.any ? Eigen::Vector4i(static_cast<int>(b[0]), static_cast<int>(b[1]), static_cast<int>(b[2]), 0)
				                               : Eigen::Vector4i(-1, -1, -1, 0));
			}
			return result;
		}

		/// Next pixel position, x fastest.
		static void step(Eigen::Vector3i& q, std::int64_t W, std::int64_t H)
		{
			if (++q.x() < W)
				return;
			q.x() = 0;
			if (++q.y() < H)
				return;
			q.y() = 0;
			++q.z();
		}

		E m_operand;
		Op m_op;
		Selection m_selection;
	};
}
