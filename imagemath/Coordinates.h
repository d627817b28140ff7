/*
 * Computes coordinates from an element's position and stored geometry, without reading pixel
 * values, both on the CPU and as GLSL text. The factory functions copy descriptors and world
 * matrices out of the frames into one data struct that both sides read, so a change to a formula
 * has to be made in eval and in evalString. On the GL side the leaf's name links the text, the
 * uniform declarations and the uniform values, and must be assigned before they are produced.
 * Evaluation and uniforms use the first entry, so a set is first reduced to the wanted frame by
 * convertToSharedImgExpr.
 */
#pragma once
// Coordinate leaves: for every output pixel its coordinates in pixel units, texture units, image
// (mm, centred) or world coordinates. Channels 0 to 2 are x, y and z; a fourth channel reads 1.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/Array.h"
#include "imagemath/ExprBaseTpl.h"

#include <Eigen/Dense>

namespace Kestrion::ImageMath
{
	namespace internal
	{
		/// The data of a coordinate leaf, one entry per frame.
		struct CoordinatesImpl
		{
			CoordinatesImpl() = default;
			/// Derives the texture scale (1 / size per dimension) from the first descriptor.
			CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> matrices, std::vector<Eigen::Matrix4d> glMatrices,
			                const Eigen::Vector4d& linearForm, bool useLinearForm, CoordinateType type)
				: descriptors(std::move(descriptors))
				, type(type)
				, matrices(std::move(matrices))
				, glMatrices(std::move(glMatrices))
				, linearForm(linearForm)
				, useLinearForm(useLinearForm)
			{
				// The plain name would mean the parameter, which has already been moved from;
				// this-> reaches the filled member.
				if (!this->descriptors.empty())
				{
					const ImageDescriptor& d = this->descriptors.front();
					// Sizes below 1 count as 1, which avoids a division by zero. A width of 4
					// gives a scale of 0.25.
					textureScale = Eigen::Vector3d(1.0 / std::max(d.width, 1), 1.0 / std::max(d.height, 1), 1.0 / std::max(d.slices, 1));
				}
				// One copy per descriptor, so the list stays empty without descriptors, and
				// reading its front then is not allowed.
				linearForms.assign(this->descriptors.size(), linearForm);
			}
			/// The entry of one frame.
			CoordinatesImpl frame(size_t i) const
			{
				// The chosen frame becomes entry 0 of the result, where evaluation looks, and its
				// texture scale is derived anew. An index beyond a list throws std::out_of_range.
				return CoordinatesImpl({descriptors.at(i)}, {matrices.at(i)}, {glMatrices.at(i)}, linearForm, useLinearForm, type);
			}

			// The per-frame lists are parallel: entry i of each belongs to frame i.
			std::vector<ImageDescriptor> descriptors;
			CoordinateType type = PixelCoordinates;
			std::vector<Eigen::Matrix4d> matrices;   ///< image to world (CPU world mode uses entry 0)
			std::vector<Eigen::Matrix4d> glMatrices; ///< for the GL side
			Eigen::Vector3d textureScale = Eigen::Vector3d::Ones();
			std::vector<Eigen::Vector4d> linearForms;
			// Kept beside the list so that frame() can pass it to the constructor again.
			Eigen::Vector4d linearForm = Eigen::Vector4d::Zero();
			bool useLinearForm = false; ///< value = (x, y, z, 1) . linearForm for every channel
		};

		// The GL half of the leaf, independent of the image type; the derived class supplies the
		// data through coordinates().
		class CoordinatesGl : public GlExprInterface
		{
		public:
			std::string evalString(bool tag) const override;
			void tagAndAssignNames(TaggingMap& tags, CounterMap& counters, const std::string& prefix) const override
			{
				m_name.assign(tags, counters, prefix, TaggingIndex{this}, typeid(CoordinatesGl), "coordinates");
			}
			void getUniformDefinitionList(std::string& text, std::vector<int>&, const std::string&) const override
			{
				const std::string& n = m_name.name;
				// Names and types must match what evalString reads and setArguments sets. These
				// three are declared for every coordinate type, even where the text uses fewer.
				text += "uniform vec3 " + n + "Size;\nuniform vec3 " + n + "Spacing;\nuniform mat4 " + n + "Matrix;\n";
				if (coordinates().useLinearForm)
					text += "uniform vec3 " + n + "LinearForm;\nuniform float " + n + "LinearOffset;\n";
			}
			void getVariableDefinitionList(std::string&, std::vector<int>&, const std::string&) const override {}
			int setArguments(UniformSink& program, std::vector<int>&, const std::string& prefix) const override;
			std::vector<GlExprInterface*> children() override { return {}; }
			std::vector<const GlExprInterface*> children() const override { return {}; }

		protected:
			virtual const CoordinatesImpl& coordinates() const = 0;
			// Mutable because names are assigned by const methods while text is generated.
			mutable LeafName m_name;
		};
	}

	template <class Img>
	class Coordinates : public ExprBaseTpl<Coordinates<Img>>, public ExprInterface, public internal::CoordinatesGl
	{
		using Traits = internal::ImageTraits<Img>;

	public:
		static constexpr bool kRunTimeTyped = false;
		static constexpr bool kHasVariable = false;
		// Sets rank 2, single frames 1 and other image types 0; a combining node takes the highest
		// level of its operands.
		static constexpr int kLevel = Traits::kIsSet ? 2 : (Traits::kIsFrame ? 1 : 0);

		explicit Coordinates(internal::CoordinatesImpl data)
			: m_data(std::move(data))
		{
		}

		ImageDescriptor imgDesc() const override { return m_data.descriptors.empty() ? ImageDescriptor() : m_data.descriptors.front(); }
		int numImgs() const override { return static_cast<int>(m_data.descriptors.size()); }
		DeviceStrategy deviceStrategy() const override { return FollowData; }

		auto convertToSharedImgExpr(int i) const
		{
			// A set with one entry serves every frame index; otherwise entry i is taken.
			if constexpr (Traits::kIsSet)
				return Coordinates<const SharedImage>(m_data.frame(m_data.descriptors.size() == 1 ? 0 : static_cast<size_t>(i)));
			else
				return *this;
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			// The element type only changes the leaf's type: the data is copied whole and eval
			// does not depend on T.
			return Coordinates<const TypedImage<T>>(m_data);
		}

		double eval(std::int64_t, const internal::Position& p) const
		{
			// Tested first, so a linear form overrides the coordinate type and the channel. The
			// form (1, 0, 0, 2) at x = 3 gives 5 in every channel.
			if (m_data.useLinearForm)
				return Eigen::Vector4d(p.x, p.y, p.z, 1.0).dot(m_data.linearForms.front());
			// Also keeps p.c within the three-element array and vectors indexed below.
			if (p.c > 2)
				return 1.0;
			const double pixel[3] = {static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)};
			switch (m_data.type)
			{
				case PixelCoordinates: return pixel[p.c];
				// The half shifts to the pixel centre: with width 4, x = 0 gives 0.125 and x = 3
				// gives 0.875.
				case TextureCoordinates: return (pixel[p.c] + 0.5) * m_data.textureScale[p.c];
				case ImageCoordinates: return imageCoordinates(p)[p.c];
				case WorldCoordinates: break;
			}
			// The appended 1 makes the matrix's translation take effect.
			const Eigen::Vector4d world = m_data.matrices.front() * imageCoordinates(p).homogeneous();
			return world[p.c];
		}

		const internal::CoordinatesImpl& coordinates() const override { return m_data; }

	private:
		Eigen::Vector3d imageCoordinates(const internal::Position& p) const
		{
			return m_data.descriptors.front().pixelToImage(Eigen::Vector3d(p.x, p.y, p.z));
		}

		internal::CoordinatesImpl m_data;
	};

	// Coordinates of the pixels of a frame or of every frame of a set (3 channels: x, y, z).
	namespace internal
	{
		inline std::string CoordinatesGl::evalString(bool tag) const
		{
			// With tag false the caller must have assigned names already, since the text is built
			// from m_name.
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			const std::string& n = m_name.name;
			// Undoes the texture mapping of the CPU side: 0.125 * 4 - 0.5 is pixel 0.
			const std::string pixel = "(kestrionTexCoord * " + n + "Size - 0.5)";
			// Centres the pixel range on zero before scaling to mm: with size 4, pixels 0 and 3
			// lie at -1.5 and 1.5 spacings.
			const std::string image = "((" + pixel + " - 0.5 * " + n + "Size + 0.5) * " + n + "Spacing)";
			// The same value in every channel, as on the CPU.
			if (coordinates().useLinearForm)
				return "vec3(dot(" + pixel + ", " + n + "LinearForm) + " + n + "LinearOffset)";
			switch (coordinates().type)
			{
				case PixelCoordinates: return pixel;
				case TextureCoordinates: return "kestrionTexCoord";
				case ImageCoordinates: return image;
				case WorldCoordinates: break;
			}
			return "(" + n + "Matrix * vec4(" + image + ", 1.0)).xyz";
		}

		inline int CoordinatesGl::setArguments(UniformSink& program, std::vector<int>&, const std::string& prefix) const
		{
			const CoordinatesImpl& data = coordinates();
			// The return value is the number of uniforms set: 0 without frames, otherwise 3, or 5
			// with a linear form.
			if (data.descriptors.empty())
				return 0;
			const std::string n = m_name.uniformName(prefix);
			const ImageDescriptor& d = data.descriptors.front();
			program.setArgument(n + "Size", Eigen::Vector3d(d.width, d.height, d.slices));
			program.setArgument(n + "Spacing", d.spacing);
			program.setArgument(n + "Matrix", data.glMatrices.front());
			if (!data.useLinearForm)
				return 3;
			const Eigen::Vector4d& w = data.linearForms.front();
			// The four-component form is split to match its declarations: a vec3 for the weights
			// and a float for the constant term.
			program.setArgument(n + "LinearForm", Eigen::Vector3d(w.head<3>()));
			program.setArgument(n + "LinearOffset", w[3]);
			return 5;
		}

		inline CoordinatesImpl coordinatesFromFrames(const std::vector<const SharedImage*>& frames, CoordinateType type)
		{
			std::vector<ImageDescriptor> descriptors;
			std::vector<Eigen::Matrix4d> matrices;
			for (const SharedImage* frame : frames)
			{
				ImageDescriptor d = frame->descriptor();
				// Replaces the frame's own channel count, as the leaf yields x, y and z whatever
				// the image holds.
				d.channels = 3;
				descriptors.push_back(d);
				matrices.push_back(frame->matrixToWorld());
			}
			// The CPU and GL sides get the same matrices. They are copies, so later changes to a
			// frame do not reach the leaf.
			return CoordinatesImpl(descriptors, matrices, matrices, Eigen::Vector4d::Zero(), false, type);
		}
	}

	inline Coordinates<const SharedImage> makeCoordinates(const SharedImage& frame, CoordinateType type)
	{
		return Coordinates<const SharedImage>(internal::coordinatesFromFrames({&frame}, type));
	}

	inline Coordinates<const SharedImageSet> makeCoordinates(const SharedImageSet& set, CoordinateType type)
	{
		// Keeps the order of the set, so that entry i describes frame i. The pointers are needed
		// only during this call.
		std::vector<const SharedImage*> frames;
		for (const auto& frame : set.frames())
			frames.push_back(frame.get());
		return Coordinates<const SharedImageSet>(internal::coordinatesFromFrames(frames, type));
	}
}

