#pragma once
// Deformations of an image set: a shader include that moves points of the set's image
// coordinates (mm about the image centre), defining
//
//     vec3 deformTransform(vec3 p)     the point whose undeformed value the deformed image shows at p
//     float deformDeterminant(vec3 p)  the Jacobian determinant of that map at p
//
// so that a pass samples a deformed image at deformTransform(p) and, where it must conserve
// integrals (an adjoint pass), weighs by the determinant. Every identifier of the include begins
// with "deform" followed by an upper-case letter; a named instance ("deformIn", "deformOut")
// renames them all. Its arguments come from the image it is applied to, whose placement turns the
// world-space deformation into one of the image's own coordinates.
//
// The host keeps one deformation per set (SharedImageSet::deformation); the inverse, which passes
// writing into a deformed set need, comes from InvertDeformationAlgorithm.
#include "frame/sdk/GlMultiInclude.h"
#include "host/gl/AbstractInclude.h"
#include "host/lib/ImageMathUniformSink.h"

#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class SharedImage;

	class Deformation : public GL::AbstractInclude, public GL::MultiIncludable<Deformation, const SharedImage*>
	{
	public:
		static constexpr const char* kBaseText = "deform";

		~Deformation() override;

		/// The world point whose undeformed value the deformed set shows at `world`.
		virtual Eigen::Vector3d transform(const Eigen::Vector3d& world) const = 0;
		/// The inverse deformation; null when it cannot be inverted here.
		virtual std::unique_ptr<Deformation> inverted() const { return nullptr; }
		/// Texture units the include's samplers take in a pass that includes it.
		virtual int textureUnits() const { return 0; }

		/// Sets the uniforms of the instance called `name` for the image `image` (null: an image
		/// placed at the world origin).
		bool setIncludeArguments(GL::Program& program, const std::string& name, const SharedImage* image) override;
		/// As above, into any receiver; returns how many uniforms were set.
		virtual int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const = 0;

		/// The code of the instance called `name`.
		std::string instanceCode(const std::string& name) const;

	protected:
		Deformation();
	};

	/// An affine deformation: the deformed set shows at world point p the undeformed value at
	/// matrix * p.
	class AffineDeformation : public Deformation
	{
	public:
		explicit AffineDeformation(const Eigen::Matrix4d& matrix);

		const Eigen::Matrix4d& matrix() const { return m_matrix; }

		Eigen::Vector3d transform(const Eigen::Vector3d& world) const override;
		/// Null for a singular, non-affine or non-finite matrix.
		std::unique_ptr<Deformation> inverted() const override;
		std::string includeCode() const override;
		using Deformation::setIncludeArguments;
		int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const override;

	private:
		Eigen::Matrix4d m_matrix;
	};
}
