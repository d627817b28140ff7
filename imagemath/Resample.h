/*
 * Combines the placements of each operand and result pair into one matrix at construction, and
 * evaluates a pixel by applying that matrix, rounding, and reading the operand there. Descriptors,
 * matrices and deformations are parallel lists indexed by image. Converting the node to one frame
 * or to memory images converts the operand and constructs a new node, which computes its matrices
 * again. CPU evaluation uses the first entry of each list, so a set is first converted frame by
 * frame.
 */
#pragma once
// Resampling node: the operand read on the pixel grid of another image. Every result pixel is
// mapped through the two grids' world placements to an operand pixel; the CPU takes the nearest
// operand pixel (halves away from zero), clamped to the operand's edge.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/Assignment.h"
#include "imagemath/ExprBaseTpl.h"

#include <Eigen/Dense>

#include <memory>

namespace Kestrion
{
	// A declaration is enough, because the node only stores shared pointers to it.
	class Deformation;
}

namespace Kestrion::ImageMath::internal
{
	template <class E, bool Flag = false>
	class ResampleTpl : public ExprBaseTpl<ResampleTpl<E, Flag>>, public ResampleBase, public ResampleGl
	{
	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		/// List form: one operand and one result descriptor per image.
		ResampleTpl(const E& operand, std::vector<ImageDescriptorWorld> operandDescs, std::vector<ImageDescriptorWorld> resultDescs,
		            std::vector<std::shared_ptr<Deformation>> deformations = {}, std::vector<SharedImage*> deformationFrames = {})
			: m_operand(operand)
			, m_resultDescs(std::move(resultDescs))
			, m_operandDescs(std::move(operandDescs))
			, m_deformations(std::move(deformations))
			, m_deformationFrames(std::move(deformationFrames))
		{
			// Stops at the shorter list, so there is a matrix only where both descriptors exist.
			for (size_t i = 0; i < m_resultDescs.size() && i < m_operandDescs.size(); ++i)
			{
				// Read from right to left: result pixel to world, then world to operand pixel. If
				// the product scales x by 2 without a shift, result pixel 3 reads operand pixel 6.
				m_matrices.push_back(m_operandDescs[i].worldToPixelMatrix() * m_resultDescs[i].pixelToWorldMatrix());
				// The result keeps the target grid but the operand's element type and channels.
				m_resultDescs[i].descriptor.pixelType = m_operandDescs[i].descriptor.pixelType;
				m_resultDescs[i].descriptor.channels = m_operandDescs[i].descriptor.channels;
			}
			init();
		}
		/// Single form: the descriptors (and deformation) replicated for every operand image.
		ResampleTpl(const E& operand, const ImageDescriptorWorld& operandDesc, const ImageDescriptorWorld& resultDesc,
		            std::optional<std::pair<std::shared_ptr<Deformation>, SharedImage*>> deformation = std::nullopt)
			: ResampleTpl(operand, replicate(operandDesc, operand), replicate(resultDesc, operand),
			              deformation ? replicate(deformation->first, operand) : std::vector<std::shared_ptr<Deformation>>{},
			              deformation ? replicate(deformation->second, operand) : std::vector<SharedImage*>{})
		{
		}

		// The first result descriptor speaks for all images; an empty list gives a default
		// descriptor.
		ImageDescriptor imgDesc() const override { return m_resultDescs.empty() ? ImageDescriptor() : m_resultDescs.front().descriptor; }
		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		GlExprInterface& operand() override { return m_operand; }
		const GlExprInterface& operand() const override { return m_operand; }
		const std::vector<Eigen::Matrix4d>& samplingMatrices() const override { return m_matrices; }
		Eigen::Vector3i operandSize() const override
		{
			return m_operandDescs.empty() ? Eigen::Vector3i::Zero() : m_operandDescs.front().descriptor.dimensions();
		}
		const std::vector<ImageDescriptorWorld>& operandDesc() const { return m_operandDescs; }
		const std::vector<ImageDescriptorWorld>& resultDesc() const { return m_resultDescs; }
		const std::vector<std::shared_ptr<Deformation>>& deformations() const { return m_deformations; }
		const std::vector<SharedImage*>& sharedImagesForDeformation() const { return m_deformationFrames; }

		auto convertToSharedImgExpr(int i) const
		{
			using C = decltype(m_operand.convertToSharedImgExpr(i));
			// A single descriptor serves every frame; otherwise the lists need an entry for each
			// index. With one entry, frame 4 uses entry 0; with five, it uses entry 4.
			const size_t k = m_resultDescs.size() == 1 ? 0 : static_cast<size_t>(i);
			std::vector<std::shared_ptr<Deformation>> deformations;
			std::vector<SharedImage*> frames;
			// Only the deformation list is tested, so the list of deformation frames must be just
			// as long.
			if (k < m_deformations.size())
			{
				deformations.push_back(m_deformations[k]);
				frames.push_back(m_deformationFrames[k]);
			}
			// The new node holds one pair of descriptors, so its first matrix is the one for frame
			// i, as eval expects.
			return ResampleTpl<C, Flag>(m_operand.convertToSharedImgExpr(i), {m_operandDescs[k]}, {m_resultDescs[k]}, deformations, frames);
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			using C = decltype(m_operand.template convertToMemImgExpr<T>());
			return ResampleTpl<C, Flag>(m_operand.template convertToMemImgExpr<T>(), m_operandDescs, m_resultDescs, m_deformations, m_deformationFrames);
		}

		/// Outside the operand the edge pixel is read, like a clamp-to-edge texture; an operand leaf
		/// with clamp-to-border wrap gives its border colour there instead (background, unmapped),
		/// as the GPU's sampler does.
		double eval(std::int64_t, const Position& p) const
		{
			// Needs at least one matrix, that is, a descriptor pair given at construction.
			const Eigen::Vector4d q = m_matrices.front() * Eigen::Vector4d(p.x, p.y, p.z, 1.0);
			const ImageDescriptor& d = m_operandDescs.front().descriptor;
			// Rounding comes before the border test, so the outer half of an edge pixel still
			// counts as inside. With width 10, 9.4 becomes 9 and is inside, while 9.5 becomes 10
			// and is outside; -0.4 is inside and -0.5 is outside.
			const double rx = roundHalfAway(q[0]), ry = roundHalfAway(q[1]), rz = roundHalfAway(q[2]);
			// Only operand types that offer both a wrap mode and a border colour compile this
			// test; others go on to the clamping below. The colour index is limited to 0 to 3, so
			// channel 5 takes entry 3.
			if constexpr (requires { m_operand.wrap(); m_operand.borderColor(); })
				if (m_operand.wrap() == ClampToBorder && (outside(rx, d.width) || outside(ry, d.height) || outside(rz, d.slices)))
					return static_cast<double>(m_operand.borderColor()[static_cast<size_t>(std::clamp(p.c, 0, 3))]);
			const std::int64_t x = clamped(rx, d.width), y = clamped(ry, d.height), z = clamped(rz, d.slices);
			// Channels vary fastest, then x, y and z. With width 10, height 8 and 3 channels,
			// pixel (2, 1, 0) channel 1 is ((0 * 8 + 1) * 10 + 2) * 3 + 1 = 37.
			const std::int64_t index = ((z * d.height + y) * d.width + x) * d.channels + p.c;
			return m_operand.eval(index, Position{static_cast<int>(x), static_cast<int>(y), static_cast<int>(z), p.c});
		}

	private:
		// Written as a negated range test so that NaN, which fails both comparisons, counts as
		// outside.
		static bool outside(double r, int size) { return !(r >= 0.0 && r <= static_cast<double>(size - 1)); }
		static std::int64_t clamped(double r, int size)
		{
			// Clamps as a double before the cast, because converting NaN or an out-of-range double
			// to an integer is undefined. NaN becomes 0, and a size of 0 still gives a valid range
			// from 0 to 0.
			return static_cast<std::int64_t>(std::clamp(r == r ? r : 0.0, 0.0, static_cast<double>(std::max(size - 1, 0))));
		}
		template <class Item>
		static std::vector<Item> replicate(const Item& item, const E& operand)
		{
			// An operand that reports no images, such as a constant, still gets one entry, so the
			// node has a matrix to evaluate with.
			return std::vector<Item>(static_cast<size_t>(std::max(1, operand.numImgs())), item);
		}

		E m_operand;
		std::vector<ImageDescriptorWorld> m_resultDescs;
		std::vector<ImageDescriptorWorld> m_operandDescs;
		std::vector<std::shared_ptr<Deformation>> m_deformations;
		// Raw pointers that the node copies but never deletes, matched by index with
		// m_deformations.
		std::vector<SharedImage*> m_deformationFrames;
		std::vector<Eigen::Matrix4d> m_matrices;
	};
}
