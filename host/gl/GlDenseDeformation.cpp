/*
 * Deforms points by a per-pixel displacement field, read from memory on the CPU and through a
 * filtered texture on the GPU. A field is either taken over from an existing image or sampled from
 * another deformation, and both factories end in the private constructor, which caches the field's
 * placement. For a pass, includeCode() supplies the text, and the program overload of
 * setIncludeArguments() binds the texture before it hands the matrices to the sink overload.
 */
#include "host/gl/GlDenseDeformation.h"

#include "host/gl/GridCorners.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Program.h"
#include "host/gl/ProgramUniformSink.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	namespace
	{
		// The CPU path reads raw floats, hence the demand for memory and the Float type. Two
		// channels over several slices are refused because the displacement across the slices
		// would be absent.
		bool isField(const SharedImage* field)
		{
			if (!field || !field->mem())
				return false;
			const auto& d = field->descriptor();
			return d.isValid() && d.pixelType == PixelType::Float && (d.channels == 2 || d.channels == 3) && !(d.channels == 2 && d.slices > 1);
		}
	}

	// Needs a non-null field, which the factories ensure. The matrices read m_field, not the
	// moved-from parameter, and rely on it being declared first. They are copies, so a later
	// change of the field's placement does not reach them, while changed pixels do.
	GlDenseDeformation::GlDenseDeformation(std::shared_ptr<SharedImage> field)
		: m_field(std::move(field))
		, m_toWorld(m_field->matrixToWorld())
		, m_fromWorld(m_field->matrixToWorld().inverse())
	{
	}

	std::unique_ptr<GlDenseDeformation> GlDenseDeformation::createFrom(std::shared_ptr<SharedImage> field)
	{
		if (!isField(field.get()))
			return nullptr;
		return std::unique_ptr<GlDenseDeformation>(new GlDenseDeformation(std::move(field)));
	}

	std::unique_ptr<GlDenseDeformation> GlDenseDeformation::createFrom(const Deformation& deformation, const SharedImage& image, const ImageDescriptor* descriptor)
	{
		ImageDescriptor d = descriptor ? *descriptor : image.descriptor();
		if (!d.isValid())
			return nullptr;
		d.pixelType = PixelType::Float;
		d.channels = d.slices > 1 ? 3 : 2;
		// displacementAt() reads the stored floats as they are, so they must hold plain
		// displacements without shift or scale.
		d.shift = 0.0;
		d.scale = 1.0;
		auto mem = std::make_unique<TypedImage<float>>(d);
		const Eigen::Matrix4d toWorld = image.matrixToWorld();
		const Eigen::Matrix4d fromWorld = toWorld.inverse();
		float* out = mem->data();
		const int channels = d.channels;
#pragma omp parallel for schedule(static)
		// Each pixel writes its own element alone, so the slices can run in parallel; transform()
		// of the given deformation is therefore called from several threads at once.
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, z));
					const Eigen::Vector3d world = (toWorld * p.homogeneous()).head<3>();
					// transform() works in world coordinates; going back to the image before
					// subtracting gives the displacement along the image's axes. With two channels
					// its third component is dropped.
					const Eigen::Vector3d moved = (fromWorld * deformation.transform(world).homogeneous()).head<3>();
					const Eigen::Vector3d u = moved - p;
					float* e = out + d.index(x, y, z);
					for (int c = 0; c < channels; ++c)
						e[c] = float(u[c]);
				}
		auto field = std::make_shared<SharedImage>(std::move(mem));
		field->setMatrixToWorld(toWorld);
		return std::unique_ptr<GlDenseDeformation>(new GlDenseDeformation(std::move(field)));
	}

	Eigen::Vector3d GlDenseDeformation::displacementAt(const Eigen::Vector3d& image) const
	{
		const MemImage* mem = m_field->mem();
		const auto& d = mem->descriptor();
		const Eigen::Vector3d pixel = d.imageToPixel(image);
		const int size[3] = {d.width, d.height, d.slices};
		int lower[3];
		double fraction[3];
		for (int a = 0; a < 3; ++a)
		{
			// Coordinates that are not finite count as pixel 0, since converting them to int would
			// be undefined. On an axis of 4 pixels, 3.7 is held at 3, giving lower 2 and fraction
			// 1, so the upper corner stays inside; an axis of one pixel gives lower 0 and fraction
			// 0.
			const double g = std::clamp(std::isfinite(pixel[a]) ? pixel[a] : 0.0, 0.0, double(size[a] - 1));
			lower[a] = std::min(int(std::floor(g)), std::max(size[a] - 2, 0));
			fraction[a] = size[a] > 1 ? g - lower[a] : 0.0;
		}
		const float* data = static_cast<const float*>(mem->rawData());
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		GL::forEachGridCorner(size, lower, fraction, [&](int x, int y, int z, double weight) {
			const float* e = data + d.index(x, y, z);
			for (int c = 0; c < d.channels; ++c)
				sum[c] += weight * e[c];
		});
		return sum;
	}

	Eigen::Vector3d GlDenseDeformation::transform(const Eigen::Vector3d& world) const
	{
		const Eigen::Vector3d image = (m_fromWorld * world.homogeneous()).head<3>();
		return (m_toWorld * (image + displacementAt(image)).homogeneous()).head<3>();
	}

	std::string GlDenseDeformation::includeCode() const
	{
		// The sampler type follows the field's slice count, so the text belongs to this kind of
		// field. A flat field is sampled by t.xy and moves nothing across the slice.
		const bool flat = m_field->descriptor().slices <= 1;
		const std::string fetch = flat ? "vec3(texture(deformField, t.xy).xy, 0.0)" : "texture(deformField, t).xyz";
		return std::string("uniform ") + (flat ? "sampler2D" : "sampler3D") +
		       " deformField;\n"
		       "uniform mat4 deformToTexture;\n"
		       "uniform mat4 deformToImage;\n"
		       "vec3 deformTransform(vec3 p)\n{\n"
		       "\tvec3 t = (deformToTexture * vec4(p, 1.0)).xyz;\n"
		       "\treturn p + (deformToImage * vec4(" +
		       fetch +
		       ", 0.0)).xyz;\n}\n"
		       "float deformDeterminant(vec3 p)\n{\n"
		       "\tconst float h = 0.25;\n"
		       "\tvec3 dx = deformTransform(p + vec3(h, 0.0, 0.0)) - deformTransform(p - vec3(h, 0.0, 0.0));\n"
		       "\tvec3 dy = deformTransform(p + vec3(0.0, h, 0.0)) - deformTransform(p - vec3(0.0, h, 0.0));\n"
		       "\tvec3 dz = deformTransform(p + vec3(0.0, 0.0, h)) - deformTransform(p - vec3(0.0, 0.0, h));\n"
		       "\treturn determinant(mat3(dx, dy, dz)) / (8.0 * h * h * h);\n}\n";
	}

	bool GlDenseDeformation::setIncludeArguments(GL::Program& program, const std::string& name, const SharedImage* image)
	{
		// Without a texture the call gives up before it reserves a unit or sets a uniform.
		GL::Texture* texture = GL::currentTexture(*m_field);
		if (!texture)
			return false;
		// Linear filtering at the texel centres and clamping at the border give the same values as
		// displacementAt.
		texture->setFilter(GL_LINEAR);
		texture->setWrap(GL_CLAMP_TO_EDGE);
		// Reserving the unit on the program keeps it apart from the units of its other includes.
		const int unit = program.reserveTextureUnits(1);
		glBindTextureUnit(GLuint(unit), texture->id());
		program.setArgument(name + "Field", unit);
		GL::ProgramUniformSink sink(program);
		setIncludeArguments(sink, name, image);
		return true;
	}

	int GlDenseDeformation::setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const
	{
		const Eigen::Matrix4d imageToWorld = image ? image->matrixToWorld() : Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d toOwn = m_fromWorld * imageToWorld;
		const auto& d = m_field->descriptor();
		// Field image coordinates to texture coordinates: (pixel + 0.5) / size.
		Eigen::Matrix4d toTexture = Eigen::Matrix4d::Identity();
		const int size[3] = {d.width, d.height, std::max(d.slices, 1)};
		for (int a = 0; a < 3; ++a)
		{
			// The field's origin is its centre. For 4 pixels of 2 mm the first centre lies at -3
			// mm: -3 / 8 + 0.5 = 0.125, which equals (0 + 0.5) / 4.
			toTexture(a, a) = 1.0 / (d.spacing[a] * size[a]);
			toTexture(a, 3) = 0.5;
		}
		sink.setArgument(name + "ToTexture", Eigen::Matrix4d(toTexture * toOwn));
		// The inverse turns displacements from the field's axes to those of the sampled image. The
		// sampler is not set here, so a caller using this overload alone has to bind the field
		// itself.
		sink.setArgument(name + "ToImage", Eigen::Matrix4d(toOwn.inverse()));
		return 2;
	}
}
