#pragma once
// A dense deformation: a displacement field stored as an image of two (2D) or three (3D) float
// channels, one displacement in mm per pixel along the field image's axes. The deformed image
// shows at a point p the undeformed value at p + d(p), d interpolated bilinearly (trilinearly) from
// the field and held at its border value beyond it. The field keeps its own placement, so it
// deforms any image that overlaps it.
//
// On the GPU the field is read as a texture: the include takes one texture unit.
#include "host/gl/Deformation.h"

#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class ImageDescriptor;

	class GlDenseDeformation : public Deformation
	{
	public:
		/// A field of 2 or 3 float channels; null for anything else.
		static std::unique_ptr<GlDenseDeformation> createFrom(std::shared_ptr<SharedImage> field);
		/// `deformation` sampled at the pixel centres of `image` (or of `descriptor` placed where
		/// `image` is, when given): a field of `image`'s grid holding transform(p) - p. Two channels
		/// for an image of one slice, else three. Null when the image has no valid descriptor.
		static std::unique_ptr<GlDenseDeformation> createFrom(const Deformation& deformation, const SharedImage& image, const ImageDescriptor* descriptor = nullptr);

		/// The displacement-field image (shared, not copied: changes to it change the deformation).
		const std::shared_ptr<SharedImage>& displacementField() const { return m_field; }
		/// The displacement at a point of the field image's coordinates.
		Eigen::Vector3d displacementAt(const Eigen::Vector3d& image) const;

		Eigen::Vector3d transform(const Eigen::Vector3d& world) const override;
		int textureUnits() const override { return 1; }
		std::string includeCode() const override;
		/// Binds the field's texture to a unit the program reserves, then sets the uniforms.
		bool setIncludeArguments(GL::Program& program, const std::string& name, const SharedImage* image) override;
		int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const override;

	private:
		explicit GlDenseDeformation(std::shared_ptr<SharedImage> field);

		std::shared_ptr<SharedImage> m_field;
		Eigen::Matrix4d m_toWorld;
		Eigen::Matrix4d m_fromWorld;
	};
}
