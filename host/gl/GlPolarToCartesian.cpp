#include "host/gl/GlPolarToCartesian.h"

#include "host/core/Log.h"
#include "host/gl/Framebuffer.h"
#include "host/gl/FullscreenSquare.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Program.h"
#include "host/gl/StateGuard.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <epoxy/gl.h>

#include <cmath>

namespace Kestrion
{
	namespace
	{
		// The mapping in GLSL and C++ alike: `polarPoint` gives, for a polar pixel, the slice's
		// continuous pixel coordinate (pixel centres at integers); `slicePoint` gives, for a slice
		// pixel, the polar image's continuous coordinate (column, row).
		const char* fragmentSource = R"(#version 450 core
uniform sampler2D source;
uniform int inverse;
uniform int bilinear;
uniform ivec2 sliceSize;
uniform vec2 sliceSpacing;
uniform ivec2 polarSize;
uniform float radiusStep;
uniform float angleStep;
uniform float angleStart;
uniform float centreY;
uniform int flipAngle;
uniform int flipRadius;
layout(location = 0) out vec4 result;

float sliceTexel(ivec2 p)
{
	if (any(lessThan(p, ivec2(0))) || any(greaterThanEqual(p, sliceSize)))
		return 0.0;
	return texelFetch(source, p, 0).x;
}
float polarTexel(ivec2 p)
{
	p.x = ((p.x % polarSize.x) + polarSize.x) % polarSize.x;
	p.y = clamp(p.y, 0, polarSize.y - 1);
	return texelFetch(source, p, 0).x;
}
float sampleAt(vec2 q, bool polar)
{
	if (bilinear == 0)
	{
		ivec2 n = ivec2(floor(q + 0.5));
		return polar ? polarTexel(n) : sliceTexel(n);
	}
	vec2 f = floor(q);
	vec2 w = q - f;
	ivec2 i = ivec2(f);
	float v00 = polar ? polarTexel(i) : sliceTexel(i);
	float v10 = polar ? polarTexel(i + ivec2(1, 0)) : sliceTexel(i + ivec2(1, 0));
	float v01 = polar ? polarTexel(i + ivec2(0, 1)) : sliceTexel(i + ivec2(0, 1));
	float v11 = polar ? polarTexel(i + ivec2(1, 1)) : sliceTexel(i + ivec2(1, 1));
	return (1.0 - w.y) * ((1.0 - w.x) * v00 + w.x * v10) + w.y * ((1.0 - w.x) * v01 + w.x * v11);
}
void main()
{
	ivec2 pixel = ivec2(gl_FragCoord.xy);
	vec2 centre = vec2(0.5 * float(sliceSize.x) * sliceSpacing.x, -centreY);
	if (inverse != 0)
	{
		float row = float(flipRadius != 0 ? polarSize.y - 1 - pixel.y : pixel.y);
		float angle = angleStart + float(pixel.x) * angleStep;
		if (flipAngle != 0)
			angle = -angle;
		vec2 mm = centre + row * radiusStep * vec2(cos(angle), sin(angle));
		result = vec4(sampleAt(mm / sliceSpacing - 0.5, false));
	}
	else
	{
		vec2 d = (vec2(pixel) + 0.5) * sliceSpacing - centre;
		float angle = atan(d.y, d.x);
		if (flipAngle != 0)
			angle = -angle;
		float column = (angle - angleStart) / angleStep;
		float row = length(d) / radiusStep;
		if (flipRadius != 0)
			row = float(polarSize.y - 1) - row;
		result = vec4(sampleAt(vec2(column, row), true));
	}
}
)";
	}

	GlPolarToCartesian::GlPolarToCartesian(GL::Framebuffer& framebuffer)
		: m_framebuffer(framebuffer)
	{
	}

	GlPolarToCartesian::~GlPolarToCartesian() = default;

	void GlPolarToCartesian::setParam(float angleRange, float angleStart, float centreY, bool flipAngle, bool flipRadius)
	{
		m_angleRange = angleRange;
		m_angleStart = angleStart;
		m_centreY = centreY;
		m_flipAngle = flipAngle;
		m_flipRadius = flipRadius;
	}

	bool GlPolarToCartesian::compute(SharedImage& source, SharedImage& target)
	{
		const ImageDescriptor& slice = m_inverse ? source.descriptor() : target.descriptor();
		const ImageDescriptor& polar = m_inverse ? target.descriptor() : source.descriptor();
		GL::Texture* in = GL::currentTexture(source);
		GL::Texture* out = GL::currentTexture(target);
		if (!in || !out)
			return false;
		if (!m_program)
		{
			std::string log;
			m_program = GL::Program::create(GL::FullscreenSquare::vertexShader(), fragmentSource, &log);
			if (!m_program)
			{
				Log::log(Log::Error, "GlPolarToCartesian", "The resampling shader does not build: " + log);
				return false;
			}
		}
		GL::Program& p = *m_program;
		p.setArgument("source", 0);
		p.setArgument("inverse", m_inverse ? 1 : 0);
		p.setArgument("bilinear", m_mode == 1 ? 1 : 0);
		p.setArgument("sliceSize", Eigen::Vector2i(slice.width, slice.height));
		p.setArgument("sliceSpacing", Eigen::Vector2d(slice.spacing.head<2>()));
		p.setArgument("polarSize", Eigen::Vector2i(polar.width, polar.height));
		p.setArgument("radiusStep", polar.spacing.y());
		p.setArgument("angleStep", double(m_angleRange) * M_PI / 180.0 / polar.width);
		p.setArgument("angleStart", double(m_angleStart) * M_PI / 180.0);
		p.setArgument("centreY", double(m_centreY));
		p.setArgument("flipAngle", m_flipAngle ? 1 : 0);
		p.setArgument("flipRadius", m_flipRadius ? 1 : 0);
		GL::StateGuard state;
		if (!m_framebuffer.attach(*out, 0, 0))
			return false;
		m_framebuffer.bind();
		glViewport(0, 0, out->width(), out->height());
		p.use();
		glBindTextureUnit(0, in->id());
		GL::FullscreenSquare::get()->draw();
		glBindTextureUnit(0, 0);
		m_framebuffer.detachAll();
		target.setDirtyGl();
		return true;
	}

	void GlPolarToCartesian::computeOnCpu(const MemImage& source, MemImage& target) const
	{
		const ImageDescriptor& slice = m_inverse ? source.descriptor() : target.descriptor();
		const ImageDescriptor& polar = m_inverse ? target.descriptor() : source.descriptor();
		const float* in = static_cast<const float*>(source.rawData());
		float* out = static_cast<float*>(target.rawData());
		const int inChannels = source.channels(), outChannels = target.channels();
		const float sx = float(slice.spacing.x()), sy = float(slice.spacing.y()), radiusStep = float(polar.spacing.y());
		const float angleStep = float(double(m_angleRange) * M_PI / 180.0 / polar.width), angleStart = float(double(m_angleStart) * M_PI / 180.0);
		const float cx = 0.5f * float(slice.width) * sx, cy = -m_centreY;
		auto sliceTexel = [&](int x, int y) {
			return x < 0 || y < 0 || x >= slice.width || y >= slice.height ? 0.f : in[(size_t(y) * slice.width + x) * inChannels];
		};
		auto polarTexel = [&](int x, int y) {
			x = ((x % polar.width) + polar.width) % polar.width;
			y = std::clamp(y, 0, polar.height - 1);
			return in[(size_t(y) * polar.width + x) * inChannels];
		};
		auto sampleAt = [&](float qx, float qy, bool isPolar) {
			auto texel = [&](int x, int y) { return isPolar ? polarTexel(x, y) : sliceTexel(x, y); };
			if (m_mode != 1)
				return texel(int(std::floor(qx + 0.5f)), int(std::floor(qy + 0.5f)));
			const float fx = std::floor(qx), fy = std::floor(qy), wx = qx - fx, wy = qy - fy;
			const int ix = int(fx), iy = int(fy);
			return (1 - wy) * ((1 - wx) * texel(ix, iy) + wx * texel(ix + 1, iy)) + wy * ((1 - wx) * texel(ix, iy + 1) + wx * texel(ix + 1, iy + 1));
		};
		const int W = target.width(), H = target.height();
#pragma omp parallel for
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
			{
				float v;
				if (m_inverse)
				{
					const float row = float(m_flipRadius ? polar.height - 1 - y : y);
					float angle = angleStart + float(x) * angleStep;
					if (m_flipAngle)
						angle = -angle;
					const float mx = cx + row * radiusStep * std::cos(angle), my = cy + row * radiusStep * std::sin(angle);
					v = sampleAt(mx / sx - 0.5f, my / sy - 0.5f, false);
				}
				else
				{
					const float dx = (float(x) + 0.5f) * sx - cx, dy = (float(y) + 0.5f) * sy - cy;
					float angle = std::atan2(dy, dx);
					if (m_flipAngle)
						angle = -angle;
					float row = std::sqrt(dx * dx + dy * dy) / radiusStep;
					if (m_flipRadius)
						row = float(polar.height - 1) - row;
					v = sampleAt((angle - angleStart) / angleStep, row, true);
				}
				out[(size_t(y) * W + x) * outChannels] = v;
			}
	}
}
