#pragma once
// Resampling between a 2D slice and its polar image about the slice centre, on the GPU, with a
// CPU reference of the same mapping.
//
// Polar grid: column c holds the angle angleStart + c * angleRange / columns (degrees, measured
// from the slice's +x axis towards +y, i.e. towards lower rows), row j the radius j * s, s the
// polar image's y spacing (mm); so row 0 is the centre itself, and the columns cover angleRange
// degrees in equal steps (a full turn for 360). The slice's pixel (i, k) has its centre at
// ((i + 0.5) sx, (k + 0.5) sy) from its top-left corner; the rotation centre lies at half the
// slice's width and at -centreY mm below the top edge (centreY = -0.5 * height in mm puts it in the
// middle). With flipAngle the angles run the other way, with flipRadius the rows in reverse order.
//
// Forward (inverse off): polar -> slice; each slice pixel reads the polar image at its radius
// and angle, columns wrapping around the turn and rows beyond the last one reading the last one.
// Inverse: slice -> polar; each polar pixel reads the slice at its point, 0 outside the slice.
// Interpolation mode 1 is bilinear (weights in single precision, exact texel reads), 0 the nearest
// pixel. Both images have one channel (channel 0 of the source is read); the target must be a
// float image that the GPU can render into.
#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class MemImage;
	class SharedImage;
	namespace GL
	{
		class Framebuffer;
		class Program;
	}

	class GlPolarToCartesian
	{
	public:
		/// Renders through `framebuffer`, which must outlive the converter.
		explicit GlPolarToCartesian(GL::Framebuffer& framebuffer);
		~GlPolarToCartesian();

		void setParam(float angleRange, float angleStart, float centreY, bool flipAngle, bool flipRadius);
		void setInterpolationMode(int mode) { m_mode = mode; }
		void setInverse(bool inverse) { m_inverse = inverse; }
		bool inverse() const { return m_inverse; }

		/// Resamples `source` into `target` on the GPU and marks the target's GPU copy as the newer
		/// one; false (logged) when the shader or the render target cannot be used.
		bool compute(SharedImage& source, SharedImage& target);
		/// The same mapping on the CPU, in float images (channel 0 of the source).
		void computeOnCpu(const MemImage& source, MemImage& target) const;

	private:
		GL::Framebuffer& m_framebuffer;
		std::unique_ptr<GL::Program> m_program;
		float m_angleRange = 360.f;
		float m_angleStart = 0.f;
		float m_centreY = 0.f;
		bool m_flipAngle = false;
		bool m_flipRadius = false;
		int m_mode = 1;
		bool m_inverse = false;
	};
}
