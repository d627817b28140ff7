#include "host/gl/Deformation.h"

#include "host/gl/ProgramUniformSink.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

namespace Kestrion
{
	Deformation::Deformation()
		: GL::MultiIncludable<Deformation, const SharedImage*>(this, kBaseText)
	{
	}

	Deformation::~Deformation() = default;

	bool Deformation::setIncludeArguments(GL::Program& program, const std::string& name, const SharedImage* image)
	{
		GL::ProgramUniformSink sink(program);
		setIncludeArguments(sink, name, image);
		return true;
	}

	std::string Deformation::instanceCode(const std::string& name) const
	{
		const GL::MultiAbstractIncludeBase instance(this, kBaseText, name, {});
		return GL::assembleIncludes({&instance});
	}

	AffineDeformation::AffineDeformation(const Eigen::Matrix4d& matrix)
		: m_matrix(matrix)
	{
	}

	Eigen::Vector3d AffineDeformation::transform(const Eigen::Vector3d& world) const { return (m_matrix * world.homogeneous()).head<3>(); }

	std::unique_ptr<Deformation> AffineDeformation::inverted() const
	{
		const bool affine = m_matrix.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1), 0.0);
		const double det = m_matrix.topLeftCorner<3, 3>().determinant();
		// A determinant this small leaves an inverse dominated by rounding.
		const double scale = std::pow(m_matrix.topLeftCorner<3, 3>().cwiseAbs().maxCoeff(), 3);
		if (!m_matrix.allFinite() || !affine || !(std::abs(det) > 1e-12 * scale))
			return nullptr;
		return std::make_unique<AffineDeformation>(m_matrix.inverse());
	}

	std::string AffineDeformation::includeCode() const
	{
		return "uniform mat4 deformMatrix;\n"
		       "uniform float deformJacobian;\n"
		       "vec3 deformTransform(vec3 p)\n{\n\treturn (deformMatrix * vec4(p, 1.0)).xyz;\n}\n"
		       "float deformDeterminant(vec3 p)\n{\n\treturn deformJacobian;\n}\n";
	}

	int AffineDeformation::setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name, const SharedImage* image) const
	{
		// Image coordinates to world, deformed there, and back.
		const Eigen::Matrix4d toWorld = image ? image->matrixToWorld() : Eigen::Matrix4d::Identity();
		const Eigen::Matrix4d inImage = toWorld.inverse() * m_matrix * toWorld;
		sink.setArgument(name + "Matrix", inImage);
		sink.setArgument(name + "Jacobian", m_matrix.topLeftCorner<3, 3>().determinant());
		return 2;
	}
}
