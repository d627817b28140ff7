#pragma once
// Image leaves: a typed CPU image, a frame or a frame set, each whole or as a block view. Leaves
// are cheap handles: they point to images the caller keeps alive while the tree exists.
//
// Reading: a whole-image leaf reads element `index` of its image and, unless `storedValues` is
// set, maps it to the original intensity stored / scale - shift. A block view reads by position
// (its box, clamped to the image or the border colour outside it).
#include "host/lib/ImageMathNodes.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ExprBaseTpl.h"

#include <array>
#include <cmath>

namespace Kestrion::ImageMath
{
	namespace internal
	{
		template <class Img>
		struct ImageTraits
		{
			using Bare = std::remove_const_t<Img>;
			static constexpr bool kIsSet = std::is_same_v<Bare, SharedImageSet>;
			static constexpr bool kIsFrame = std::is_same_v<Bare, SharedImage>;
			static constexpr bool kIsTyped = !kIsSet && !kIsFrame;
		};

		/// Strategy of a leaf over a frame with this descriptor: the GPU can hold at most four
		/// channels and no 32-bit integer or 64-bit float data.
		inline DeviceStrategy leafStrategy(const ImageDescriptor& d)
		{
			const bool gpuType = d.pixelType != PixelType::Int && d.pixelType != PixelType::UInt && d.pixelType != PixelType::Double;
			return d.channels <= 4 && gpuType ? FollowData : CpuOnly;
		}

		template <class U>
		inline double elementToDouble(U v)
		{
			if constexpr (std::is_same_v<U, Half>)
				return static_cast<double>(static_cast<float>(v));
			else
				return static_cast<double>(v);
		}

		/// Element i of a memory image of any pixel type, as a double: the reads of the evaluation
		/// whose element type is chosen at run time (see AnyElement).
		class AnyElementReader
		{
		public:
			AnyElementReader() = default;
			AnyElementReader(const void* base, PixelType type)
				: m_base(base)
				, m_type(type)
			{
			}
			double operator[](std::int64_t i) const
			{
				return visitPixelType(
				    m_type, [&](auto element) { return elementToDouble(static_cast<const decltype(element)*>(m_base)[i]); }, [] { return 0.0; });
			}

		private:
			const void* m_base = nullptr;
			PixelType m_type = PixelType::Float;
		};

		/// What a typed leaf reads its elements through.
		template <class Bare>
		struct LeafData
		{
			using type = const void*;
		};
		template <class V>
		struct LeafData<TypedImage<V>>
		{
			using type = const V*;
		};
		template <>
		struct LeafData<MemImage>
		{
			using type = AnyElementReader;
		};

		/// Box of a block view in block order, with its dimension permutation.
		struct BlockBox
		{
			Eigen::Vector3i offset = Eigen::Vector3i::Zero();
			Eigen::Vector3i size = Eigen::Vector3i::Zero();
			Eigen::Vector3i permutation{0, 1, 2};
			Eigen::Vector3i inversePermutation{0, 1, 2};

			/// Reorders so that dimensions of extent greater than 1 come first.
			static BlockBox make(const Eigen::Vector3i& offset, const Eigen::Vector3i& size)
			{
				const bool one[3] = {size[0] == 1, size[1] == 1, size[2] == 1};
				const int ones = one[0] + one[1] + one[2];
				Eigen::Vector3i p{0, 1, 2};
				if (ones == 1 && one[0])
					p = {1, 2, 0};
				else if (ones == 1 && one[1])
					p = {0, 2, 1};
				else if (ones == 2 && one[0] && one[1])
					p = {2, 0, 1};
				else if (ones == 2 && one[0] && one[2])
					p = {1, 2, 0};
				BlockBox box;
				box.permutation = p;
				for (int k = 0; k < 3; ++k)
				{
					box.offset[k] = offset[p[k]];
					box.size[k] = size[p[k]];
					box.inversePermutation[p[k]] = k;
				}
				return box;
			}
			/// Image texture coordinate (q + 0.5) / extent of the block texture coordinate t, whose
			/// block position is t * size - 0.5: row d takes block dimension inversePermutation[d].
			Eigen::Matrix4d textureMatrix(const Eigen::Vector3i& extent) const
			{
				Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
				m(3, 3) = 1.0;
				for (int d = 0; d < 3; ++d)
				{
					const int k = inversePermutation[d];
					const double e = std::max(extent[d], 1);
					m(d, k) = size[k] / e;
					m(d, 3) = offset[k] / e;
				}
				return m;
			}
			/// Whether every pixel of the box lies in an image of the given extent.
			bool inside(const Eigen::Vector3i& extent) const
			{
				for (int k = 0; k < 3; ++k)
				{
					const int d = permutation[k];
					if (size[k] > 0 && (offset[k] < 0 || static_cast<std::int64_t>(offset[k]) + size[k] > extent[d]))
						return false;
				}
				return true;
			}
			/// Image coordinates of a block position.
			Eigen::Vector3i imagePosition(int x, int y, int z) const
			{
				const Eigen::Vector3i b = offset + Eigen::Vector3i(x, y, z);
				return {b[inversePermutation[0]], b[inversePermutation[1]], b[inversePermutation[2]]};
			}
		};

		/// Original intensity v / scale - shift. The identity mapping (the usual case) skips the
		/// division, the costliest instruction of a plain product; the test is the same for every
		/// element and predicted (measured faster than the vectorised division, also for floats).
		inline double mapRead(double v, bool identity, double scale, double shift)
		{
			if (identity)
				return v;
			return v / scale - shift;
		}

		/// Element at block position p of a block view over `image`, clamped to the image, or the
		/// border colour outside it for clamp-to-border.
		template <class Image, class Data>
		double readBlock(const Data& data, bool identity, double scale, double shift, const Image& image, const BlockBox& box, Wrap wrap,
		                 const std::array<float, 4>& borderColor, const Position& p)
		{
			const Eigen::Vector3i q = box.imagePosition(p.x, p.y, p.z);
			const ImageDescriptor& d = image.descriptor();
			const Eigen::Vector3i extent(d.width, d.height, d.slices);
			if (wrap == ClampToBorder && ((q.array() < 0).any() || (q.array() >= extent.array()).any()))
				return static_cast<double>(borderColor[static_cast<size_t>(std::clamp(p.c, 0, 3))]);
			const Eigen::Vector3i c = q.cwiseMax(0).cwiseMin(extent - Eigen::Vector3i::Ones());
			const std::int64_t at = ((static_cast<std::int64_t>(c.z()) * d.height + c.y()) * d.width + c.x()) * d.channels + p.c;
			return mapRead(elementToDouble(data[at]), identity, scale, shift);
		}

		/// The reads of a typed leaf as a plain struct: its assignment-loop kernel (see cpuKernelOf).
		template <class Image, class Data, bool Block>
		struct TypedRead
		{
			Data data{};
			double scale = 1.0;
			double shift = 0.0;
			bool identity = true;
			// Block views only.
			const Image* image = nullptr;
			BlockBox box;
			Wrap wrap = ClampToEdge;
			std::array<float, 4> borderColor{0, 0, 0, 0};

			double eval(std::int64_t index, const Position& p) const
			{
				if constexpr (Block)
					return readBlock(data, identity, scale, shift, *image, box, wrap, borderColor, p);
				else
					return mapRead(elementToDouble(data[index]), identity, scale, shift);
			}
		};
	}

	/// Image leaf over Img (TypedImage<T>, SharedImage or SharedImageSet, possibly const; a const
	/// MemImage with T = AnyElement reads any pixel type) with element type T (void: the element
	/// type the evaluation chooses) and Block for block views.
	template <class Img, class T = void, bool Block = false>
	class Array : public ExprBaseTpl<Array<Img, T, Block>>, public internal::ArrayBase, public internal::ArrayGlBase
	{
		using Traits = internal::ImageTraits<Img>;
		using Bare = typename Traits::Bare;

	public:
		static constexpr bool kIsSet = Traits::kIsSet;
		static constexpr bool kIsFrame = Traits::kIsFrame;
		static constexpr bool kIsTyped = Traits::kIsTyped;
		static constexpr bool kAssignable = !std::is_const_v<Img>;
		static constexpr bool kRunTimeTyped = !kIsTyped && std::is_void_v<T>;
		static constexpr bool kHasVariable = false;
		/// 0: CPU tree (typed images, constants), 1: frame tree, 2: set tree.
		static constexpr int kLevel = kIsSet ? 2 : (kIsFrame ? 1 : 0);
		static constexpr bool kIsBlock = Block;
		using ElementType = T;

		Array(Img* image, bool storedValues = false, MagFilter magFilter = Nearest, Wrap wrap = ClampToEdge,
		      const std::array<float, 4>& borderColor = {0, 0, 0, 0})
			: m_image(const_cast<Bare*>(image))
			, m_storedValues(storedValues)
			, m_magFilter(magFilter)
			, m_wrap(wrap)
			, m_borderColor(borderColor)
		{
			if constexpr (!kIsTyped)
				m_strategy = internal::leafStrategy(baseDescriptor());
			cacheTyped();
		}
		Array(Img& image, bool storedValues = false, MagFilter magFilter = Nearest, Wrap wrap = ClampToEdge,
		      const std::array<float, 4>& borderColor = {0, 0, 0, 0})
			: Array(&image, storedValues, magFilter, wrap, borderColor)
		{
		}
		/// A leaf over another image with the sampling fields, box and strategy of `other`.
		template <class OtherImg, class OtherT>
		Array(Img* image, const Array<OtherImg, OtherT, Block>& other, DeviceStrategy strategy)
			: Array(image, other.storedValues(), other.magFilter(), other.wrap(), other.borderColor())
		{
			m_strategy = strategy;
			m_box = other.box();
		}
		Array(const Array& other)
			: ExprBaseTpl<Array>()
			, ArrayBase()
			, ArrayGlBase(other)
			, m_image(other.m_image)
			, m_box(other.m_box)
			, m_storedValues(other.m_storedValues)
			, m_magFilter(other.m_magFilter)
			, m_wrap(other.m_wrap)
			, m_borderColor(other.m_borderColor)
			, m_strategy(other.m_strategy)
			, m_data(other.m_data)
			, m_scale(other.m_scale)
			, m_shift(other.m_shift)
			, m_identity(other.m_identity)
		{
			// Typed leaves occur only in CPU trees, whose copies never go to the GPU.
			if constexpr (kIsTyped && Block)
				m_strategy = CpuOnly;
		}

		/// Evaluates a tree into the image (assignable leaves only); see imagemath/Assignment.h.
		/// The result of the last assignment is available through lastAssignmentSucceeded().
		template <class E>
		Array& operator=(const E& expression)
			requires kAssignable;
		Array& operator=(const Array& other)
			requires kAssignable
		{
			return this->template operator= <Array>(other);
		}
		// Defined here, not out of line: clang does not match a constrained non-template member
		// of a class template with its out-of-line definition.
		Array& operator=(double value)
			requires kAssignable
		{
			assignScalar(value);
			return *this;
		}
		template <class E>
		bool assign(const E& expression)
			requires kAssignable;
		template <class E>
		Array& operator*=(const E& expression)
			requires kAssignable;

		/// Block view of a set leaf (offset and size in image order x, y, z).
		Array<Img, T, true> block(const Eigen::Vector3i& offset, const Eigen::Vector3i& size) const
			requires(kIsSet || kIsFrame)
		{
			Array<Img, T, true> view(m_image, m_storedValues, m_magFilter, m_wrap, m_borderColor);
			view.setBox(internal::BlockBox::make(offset, size));
			return view;
		}
		/// The same block over a typed image.
		template <class U>
		Array<TypedImage<U>, U, true> cloneLeaf(TypedImage<U>* image) const
			requires Block
		{
			return Array<TypedImage<U>, U, true>(image, *this, m_strategy);
		}

		// ---- CPU side ----
		ImageDescriptor imgDesc() const override
		{
			ImageDescriptor d = baseDescriptor();
			if constexpr (Block)
			{
				d.width = m_box.size[0];
				d.height = m_box.size[1];
				d.slices = m_box.size[2];
			}
			return d;
		}
		int numImgs() const override
		{
			if constexpr (kIsSet)
				return m_image ? m_image->size() : 0;
			else
				return 1;
		}
		DeviceStrategy deviceStrategy() const override { return m_strategy; }

		/// Frame leaf for output index i (frame 0 of a one-frame set); keeps the set leaf's strategy.
		auto convertToSharedImgExpr(int i) const
		{
			if constexpr (kIsSet)
			{
				using FrameImg = std::conditional_t<std::is_const_v<Img>, const SharedImage, SharedImage>;
				SharedImage* frame = m_image ? m_image->get(m_image->size() == 1 ? 0 : i) : nullptr;
				return Array<FrameImg, T, Block>(frame, *this, m_strategy);
			}
			else
				return *this;
		}
		/// CPU form for evaluation element type U: a typed-image leaf over the frame's memory image
		/// (null when the frame holds another element type, which the assignments check first).
		template <class U>
		auto convertToMemImgExpr() const
		{
			static_assert(!kIsSet, "convert set leaves per frame first");
			if constexpr (kIsFrame && std::is_void_v<T> && std::is_same_v<U, AnyElement>)
			{
				const MemImage* mem = m_image ? m_image->mem() : nullptr;
				return Array<const MemImage, AnyElement, Block>(mem, *this, m_strategy);
			}
			else if constexpr (kIsFrame)
			{
				using V = std::conditional_t<std::is_void_v<T>, U, T>;
				using TypedImg = std::conditional_t<std::is_const_v<Img>, const TypedImage<V>, TypedImage<V>>;
				TypedImage<V>* typed = m_image ? TypedImage<V>::cast(m_image->mem()) : nullptr;
				return Array<TypedImg, V, Block>(typed, *this, m_strategy);
			}
			else
				return *this;
		}

		double eval(std::int64_t index, const internal::Position& p) const
			requires kIsTyped
		{
			if constexpr (Block)
				return internal::readBlock(m_data, m_identity, m_scale, m_shift, *m_image, m_box, m_wrap, m_borderColor, p);
			else
				return internal::mapRead(internal::elementToDouble(m_data[index]), m_identity, m_scale, m_shift);
		}
		auto read() const
			requires kIsTyped
		{
			return internal::TypedRead<Bare, DataPointer, Block>{m_data, m_scale, m_shift, m_identity, m_image, m_box, m_wrap, m_borderColor};
		}
		template <class U>
		auto cpuKernel() const
			requires(!kIsSet)
		{
			if constexpr (kIsFrame)
				return convertToMemImgExpr<U>().read();
			else
				return read();
		}

		// ---- leaf data ----
		Bare* image() const { return m_image; }
		bool storedValues() const { return m_storedValues; }
		MagFilter magFilter() const { return m_magFilter; }
		Wrap wrap() const { return m_wrap; }
		const std::array<float, 4>& borderColor() const { return m_borderColor; }
		const internal::BlockBox& box() const { return m_box; }
		void setBox(const internal::BlockBox& box) { m_box = box; }

		bool setMagFilter(MagFilter filter) override { return std::exchange(m_magFilter, filter) != filter; }
		bool setWrap(Wrap wrap) override { return std::exchange(m_wrap, wrap) != wrap; }

		// ---- ArrayBase ----
		LeafKind leafKind() const override { return kIsSet ? SetLeaf : (kIsFrame ? FrameLeaf : TypedLeaf); }
		bool untyped() const override { return kRunTimeTyped; }
		std::optional<PixelType> elementType() const override
		{
			if constexpr (std::is_same_v<Bare, MemImage>)
				return m_image ? std::optional<PixelType>(m_image->pixelType()) : std::nullopt;
			else if constexpr (kIsTyped)
				return pixelTypeOf<typename Bare::ValueType>;
			else if constexpr (std::is_void_v<T>)
				return std::nullopt;
			else
				return pixelTypeOf<T>;
		}
		const void* imageAddress() const override { return m_image; }
		SharedImage* frame() const override
		{
			if constexpr (kIsFrame)
				return m_image;
			else
				return nullptr;
		}
		SharedImageSet* set() const override
		{
			if constexpr (kIsSet)
				return m_image;
			else
				return nullptr;
		}
		bool isBlock() const override { return Block; }
		bool storedValuesFlag() const override { return m_storedValues; }
		MagFilter magFilterValue() const override { return m_magFilter; }
		Wrap wrapValue() const override { return m_wrap; }
		std::array<float, 4> borderColorValue() const override { return m_borderColor; }
		Eigen::Matrix4d blockTextureMatrix() const override
		{
			if constexpr (!Block)
				return Eigen::Matrix4d::Identity();
			else
				return m_box.textureMatrix(baseDescriptor().dimensions());
		}
		/// Whether a block's box lies inside its image (assignments write only inside).
		bool boxInsideImage() const
		{
			if constexpr (!Block)
				return true;
			else
				return m_box.inside(baseDescriptor().dimensions());
		}

	private:
		void assignScalar(double value);
		ImageDescriptor baseDescriptor() const
		{
			if constexpr (kIsSet)
			{
				const SharedImage* representative = m_image ? m_image->get(-1) : nullptr;
				return representative ? representative->descriptor() : ImageDescriptor();
			}
			else if constexpr (kIsFrame)
				return m_image ? m_image->descriptor() : ImageDescriptor();
			else
				return m_image ? m_image->descriptor() : ImageDescriptor();
		}

		void cacheTyped()
		{
			if constexpr (kIsTyped)
			{
				if (!m_image)
					return;
				// Stored values read through scale 1 and shift 0: v / 1 - 0 is v exactly (signed
				// zeros and NaN included), and the per-element read needs no test.
				if constexpr (std::is_same_v<Bare, MemImage>)
					m_data = internal::AnyElementReader(m_image->rawData(), m_image->pixelType());
				else
					m_data = m_image->data();
				m_scale = m_storedValues ? 1.0 : m_image->descriptor().scale;
				m_shift = m_storedValues ? 0.0 : m_image->descriptor().shift;
				m_identity = m_scale == 1.0 && m_shift == 0.0;
			}
		}

		Bare* m_image = nullptr;
		internal::BlockBox m_box;
		bool m_storedValues = false;
		MagFilter m_magFilter = Nearest;
		Wrap m_wrap = ClampToEdge;
		std::array<float, 4> m_borderColor{0, 0, 0, 0};
		DeviceStrategy m_strategy = FollowData;

		// Typed leaves: the element pointer and read mapping, cached for the per-element reads.
		using DataPointer = typename internal::LeafData<Bare>::type;
		DataPointer m_data{};
		double m_scale = 1.0;
		double m_shift = 0.0;
		bool m_identity = true;
	};

	// Common leaf names.
	using SetLeaf = Array<SharedImageSet>;
	using ConstSetLeaf = Array<const SharedImageSet>;
	using FrameLeaf = Array<SharedImage>;
	using ConstFrameLeaf = Array<const SharedImage>;
	template <class T>
	using TypedLeaf = Array<TypedImage<T>, T>;
}
