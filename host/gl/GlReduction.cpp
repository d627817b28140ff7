#include "host/gl/GlReduction.h"

#include "host/core/Log.h"
#include "host/gl/Buffer.h"
#include "host/gl/GlError.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/Texture.h"

#include <epoxy/gl.h>

#include <cmath>
#include <limits>
#include <string>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "GL.Reduction";
		constexpr int s_groupSize = 256;

		/// One work group's result, as laid out by std430.
		struct Partial
		{
			float value[4];
			std::int32_t index[4];
			float count[4];
		};
		static_assert(sizeof(Partial) == 48);

		// Extremes keep the smallest linear index among equal values, so the result does not depend
		// on how pixels are split into groups; index -1 means "nothing counted yet".
		constexpr const char* s_body = R"(
layout(local_size_x = 256) in;
uniform ivec3 size;
uniform int channels;
uniform int perInvocation;
struct Partial { vec4 value; ivec4 index; vec4 count; };
layout(std430, binding = 0) writeonly buffer Partials { Partial partials[]; };
shared vec4 sharedValue[256];
shared ivec4 sharedIndex[256];
shared vec4 sharedCount[256];

void combine(inout float value, inout int index, inout float count, float otherValue, int otherIndex, float otherCount)
{
#if OPERATION == 2
	value += otherValue;
	count += otherCount;
#else
	if (otherIndex < 0)
		return;
#if OPERATION == 0
	bool better = index < 0 || otherValue < value || (otherValue == value && otherIndex < index);
#else
	bool better = index < 0 || otherValue > value || (otherValue == value && otherIndex < index);
#endif
	if (better)
	{
		value = otherValue;
		index = otherIndex;
	}
	count += otherCount;
#endif
}

void main()
{
	int local = int(gl_LocalInvocationID.x);
	int total = size.x * size.y * size.z;
	vec4 value = vec4(0.0);
	ivec4 index = ivec4(-1);
	vec4 count = vec4(0.0);
	int begin = int(gl_WorkGroupID.x) * 256 * perInvocation;
	for (int k = 0; k < perInvocation; ++k)
	{
		int i = begin + k * 256 + local;
		if (i >= total)
			break;
		ivec3 p = ivec3(i % size.x, (i / size.x) % size.y, i / (size.x * size.y));
#if MASKED
		if (fetchMask(p) == 0.0)
			continue;
#endif
		vec4 v = fetchImage(p);
		for (int c = 0; c < channels; ++c)
		{
#if OPERATION != 2
			if (isnan(v[c]))
				continue;
#endif
			combine(value[c], index[c], count[c], v[c], i, 1.0);
		}
	}
	sharedValue[local] = value;
	sharedIndex[local] = index;
	sharedCount[local] = count;
	barrier();
	for (int stride = 128; stride > 0; stride /= 2)
	{
		if (local < stride)
		{
			vec4 a = sharedValue[local];
			ivec4 ai = sharedIndex[local];
			vec4 ac = sharedCount[local];
			vec4 b = sharedValue[local + stride];
			ivec4 bi = sharedIndex[local + stride];
			vec4 bc = sharedCount[local + stride];
			for (int c = 0; c < 4; ++c)
				combine(a[c], ai[c], ac[c], b[c], bi[c], bc[c]);
			sharedValue[local] = a;
			sharedIndex[local] = ai;
			sharedCount[local] = ac;
		}
		barrier();
	}
	if (local == 0)
		partials[gl_WorkGroupID.x] = Partial(sharedValue[0], sharedIndex[0], sharedCount[0]);
}
)";

		std::string shaderSource(int operation, bool is3D, bool masked)
		{
			std::string source = "#version 450\n";
			source += "#define OPERATION " + std::to_string(operation == GlReduction::Average ? GlReduction::Sum : operation) + "\n";
			source += std::string("#define MASKED ") + (masked ? "1" : "0") + "\n";
			if (is3D)
				source += "layout(binding = 0) uniform sampler3D image;\n"
						  "layout(binding = 1) uniform sampler3D mask;\n"
						  "vec4 fetchImage(ivec3 p) { return texelFetch(image, p, 0); }\n"
						  "float fetchMask(ivec3 p) { return texelFetch(mask, p, 0).r; }\n";
			else
				source += "layout(binding = 0) uniform sampler2D image;\n"
						  "layout(binding = 1) uniform sampler2D mask;\n"
						  "vec4 fetchImage(ivec3 p) { return texelFetch(image, p.xy, 0); }\n"
						  "float fetchMask(ivec3 p) { return texelFetch(mask, p.xy, 0).r; }\n";
			return source + s_body;
		}

		/// Merges the partials in group order with the shader's rule, in double precision.
		struct Accumulator
		{
			double value = 0.0;
			std::int64_t index = -1;
			double count = 0.0;

			void add(GlReduction::ReductionOperator op, const Partial& p, int c)
			{
				if (op == GlReduction::Sum || op == GlReduction::Average)
				{
					value += p.value[c];
					count += p.count[c];
					return;
				}
				if (p.index[c] < 0)
					return;
				const double v = p.value[c];
				const bool better = index < 0 || (op == GlReduction::Min ? v < value : v > value) || (v == value && p.index[c] < index);
				if (better)
				{
					value = v;
					index = p.index[c];
				}
				count += p.count[c];
			}

			double result(GlReduction::ReductionOperator op) const
			{
				constexpr double nan = std::numeric_limits<double>::quiet_NaN();
				switch (op)
				{
					case GlReduction::Sum: return value;
					case GlReduction::Average: return count > 0 ? value / count : nan;
					default: return index < 0 ? nan : value;
				}
			}
		};
	}

	GlReduction::GlReduction(ReductionOperator op)
		: m_operator(op)
	{
	}

	GlReduction::~GlReduction() = default;

	std::vector<double> GlReduction::reduce(const GL::Texture& image, const GL::Texture* mask, std::vector<Eigen::Vector3i>* positions)
	{
		const std::int64_t total = static_cast<std::int64_t>(image.width()) * image.height() * image.slices();
		if (total > std::numeric_limits<std::int32_t>::max())
		{
			Log::log(Log::Error, s_category, "Cannot reduce an image of more than 2^31 - 1 pixels on the GPU: " + image.descriptor().toString());
			return {};
		}
		if (mask && (mask->width() != image.width() || mask->height() != image.height() || mask->slices() != image.slices()))
		{
			Log::log(Log::Error, s_category, "The mask (" + mask->descriptor().toString() + ") does not fit the image (" + image.descriptor().toString() + ")");
			return {};
		}
		if (m_operator != Min && m_operator != Max && m_operator != Sum && m_operator != Average)
		{
			Log::log(Log::Error, s_category, "Unknown reduction operator " + std::to_string(m_operator));
			return {};
		}

		std::string log;
		GL::Program* program = GL::ProgramCache::global().getCompute(shaderSource(m_operator, image.is3D(), mask != nullptr), &log);
		if (!program)
			return {};

		// Enough work per invocation to keep the partials few, within the dispatch size limit.
		int perInvocation = 16;
		while (total > static_cast<std::int64_t>(s_groupSize) * perInvocation * 65535)
			perInvocation *= 2;
		const auto groups = static_cast<GLuint>((total + s_groupSize * perInvocation - 1) / (s_groupSize * perInvocation));

		if (!m_partials)
			m_partials = std::make_unique<GL::Buffer>(GL_SHADER_STORAGE_BUFFER);
		const std::size_t bytes = groups * sizeof(Partial);
		if (m_partials->size() < bytes && !m_partials->allocateBuffer(bytes, GL_DYNAMIC_READ))
			return {};

		program->setArgument("size", Eigen::Vector3i(image.width(), image.height(), image.slices()));
		program->setArgument("channels", image.channels());
		program->setArgument("perInvocation", perInvocation);

		GLint previousProgram = 0;
		glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
		program->use();
		image.bind(0);
		if (mask)
			mask->bind(1);
		glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, m_partials->id(), 0, static_cast<GLsizeiptr>(bytes));
		glDispatchCompute(groups, 1, 1);
		glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
		glUseProgram(static_cast<GLuint>(previousProgram));
		std::vector<Partial> partials(groups);
		if (GL::takeErrors("GlReduction::reduce") != GL_NO_ERROR || !m_partials->getSubData(0, bytes, partials.data()))
			return {};

		std::vector<double> result;
		for (int c = 0; c < image.channels(); ++c)
		{
			Accumulator accumulator;
			for (const Partial& partial : partials)
				accumulator.add(m_operator, partial, c);
			result.push_back(accumulator.result(m_operator));
			if (positions && (m_operator == Min || m_operator == Max))
			{
				const std::int64_t i = accumulator.index;
				const std::int64_t w = image.width(), h = image.height();
				positions->push_back(i < 0 ? Eigen::Vector3i(-1, -1, -1) : Eigen::Vector3i(int(i % w), int((i / w) % h), int(i / (w * h))));
			}
		}
		return result;
	}
}
