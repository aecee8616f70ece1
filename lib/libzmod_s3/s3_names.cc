/* The header names and algorithm texts the module exports. */
#include "s3_int.h"

extern "C" {
const char H_X_Amz_Date[] = "\013x-amz-date:";
const char H_X_Amz_Content_SHA256[] = "\025x-amz-content-sha256:";
const char H_X_Amz_Security_Token[] = "\025x-amz-security-token:";
const char S3_ALG_AWS_V4[] = "AWS4-HMAC-SHA256";
const char S3_ALG_GCP_V4[] = "GOOG4-RSA-SHA256";
const char S3_REQ_AWS_V4[] = "aws4_request";
}
